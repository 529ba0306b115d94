// ft_pick_files through the command table: the dialog's answer becomes the reply, a dialog still
// open when the program ends is answered with the dialog failure, and a desktop without a dialog
// says so.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "app/audit/audit_log.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/commands/command_error_json.hpp"
#include "app/commands/file_commands.hpp"
#include "platform/protect/protect.hpp"
#include "testing/fake_key_store.hpp"
#include "testing/temp_dir.hpp"
#include "testing/x11/fake_desktop_shell.hpp"

namespace ryn::app::commands {
namespace {

// Every fixture gets its own state with default settings and an identity made from one fixed seed,
// so no case depends on what an earlier one left behind.
std::shared_ptr<shell::AppState> blank_state(const std::filesystem::path& dir) {
    auto conn = audit::open_memory_audit_db(true);
    auto audit = std::make_shared<audit::AuditLog>(std::move(*conn), true);
    auto settings = std::make_shared<settings::SettingsStore>(settings::Settings{}, dir, ryn::testing::fake_protector(), false);
    std::array<std::uint8_t, 32> seed{};
    return std::make_shared<shell::AppState>(dir, identity::DeviceIdentity::from_seed(seed), audit, settings,
                                      std::vector<shell::AppNotice>{}, std::nullopt);
}

// Flattens the outcome into one string whose first word names the alternative, so a single
// equality checks both the kind of answer and its text. A JSON reply `[]` becomes "json []".
// Whatever is not JSON, an error or a rejection falls through to "bytes", without its content.
std::string picker_outcome(const shell::CommandOutcome& o) {
    if (auto* j = std::get_if<shell::CommandJson>(&o)) return "json " + j->json;
    if (auto* e = std::get_if<wire::CommandError>(&o)) return "error " + write_command_error_json(*e);
    if (auto* r = std::get_if<shell::CommandRejection>(&o)) return "reject " + r->text;
    return "bytes";
}

// Pins the error's kind, key order and exact text. Both the closed gate and the missing dialog
// must give this same string.
const std::string kDialogFailed = R"(error {"kind":"dialog","message":"Dosya seçme penceresi açılamadı."})";

// Members are built in the order declared and destroyed in reverse: `dir` has to come before
// `state`, which takes its path, and `io` comes first so that it outlives the dispatcher holding
// its executor.
struct PickerFixture {
    asio::io_context io;
    testing::TempDir dir;
    std::shared_ptr<shell::AppState> state = blank_state(dir.path());
    std::shared_ptr<FilePickerGate> gate;
    std::unique_ptr<CommandDispatcher> dispatcher;

    // The gate is shared with the command services rather than handed over, so a test can close
    // the very gate the dispatcher is using.
    explicit PickerFixture(FilePickerGate::Start start) : gate(std::make_shared<FilePickerGate>(std::move(start))) {
        CommandServices s;
        s.runtime = io.get_executor();
        s.picker = gate;
        dispatcher = std::make_unique<CommandDispatcher>(std::move(s));
    }
    // Dispatches ft_pick_files and runs the runtime until it has nothing left to do.
    std::optional<std::string> pick() {
        // Stays empty when no reply arrives within the run, so a lost answer fails the comparison
        // instead of hanging the test. The callback writes to this local by reference, so pick()
        // suits only replies that come before it returns.
        std::optional<std::string> got;
        dispatcher->dispatch(state, "ft_pick_files", "{}", [&](shell::CommandOutcome o) { got = picker_outcome(o); });
        io.run_for(std::chrono::milliseconds(200));
        // An io_context that has run out of work is stopped, and a later run_for would return at
        // once without running any handler. The restart makes the fixture usable for another pick.
        io.restart();
        return got;
    }
};

TEST(FilePickCommand, TheDialogsAnswerIsTheReply) {
    struct Case {
        const char* what;
        shell::PickedFiles answer;
        std::string reply;
    };
    // Each row pairs what the dialog hands back with the whole reply. Cancelling is an empty list
    // and a successful reply, not an error, and errors keep their own kind and message.
    const std::vector<Case> cases = {
        {"two files in the dialog's order", std::vector<std::string>{"/home/a/b.txt", "/home/a/çiçek.pdf"},
         R"(json ["/home/a/b.txt","/home/a/çiçek.pdf"])"},
        {"cancelled", std::vector<std::string>{}, "json []"},
        {"already open", base::Err{wire::new_command_error("busy", "Dosya seçme penceresi zaten açık.")},
         R"(error {"kind":"busy","message":"Dosya seçme penceresi zaten açık."})"},
        {"too many", base::Err{wire::new_command_error("invalid", "çok")}, R"(error {"kind":"invalid","message":"çok"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Answers from inside the start function, before it has returned, so the gate must cope
        // with a reply that is already there.
        PickerFixture f([&](std::function<void(shell::PickedFiles)> done) { done(c.answer); });
        EXPECT_EQ(f.pick(), c.reply);
    }
}

TEST(FilePickCommand, ADialogOpenAtTheEndIsAnsweredAndLaterPicksFailAtOnce) {
    // Keeps the dialog's callback so the test decides when it answers. Declared before the
    // fixture, whose start function refers to it, so it is destroyed after it.
    std::function<void(shell::PickedFiles)> held;
    PickerFixture f([&](std::function<void(shell::PickedFiles)> done) { held = std::move(done); });
    std::optional<std::string> got;
    // Dispatches directly instead of through pick(), because the reply is expected only after a
    // later run and `got` has to live across all of them.
    f.dispatcher->dispatch(f.state, "ft_pick_files", "{}", [&](shell::CommandOutcome o) { got = picker_outcome(o); });
    f.io.run_for(std::chrono::milliseconds(100));
    f.io.restart();
    ASSERT_TRUE(held);
    EXPECT_FALSE(got);  // the dialog is open
    // The answer is looked for only after the context has run again, so the gate may post it
    // rather than call back from within close().
    f.gate->close();
    f.io.run_for(std::chrono::milliseconds(100));
    f.io.restart();
    EXPECT_EQ(got, kDialogFailed);
    // The dialog closing late changes nothing: its answer was already given.
    held(std::vector<std::string>{"/x"});
    f.io.run_for(std::chrono::milliseconds(50));
    f.io.restart();
    EXPECT_EQ(got, kDialogFailed);
    // Emptied so that the last check means something: a start function called again would fill it.
    held = nullptr;
    EXPECT_EQ(f.pick(), kDialogFailed);
    EXPECT_FALSE(held);  // no dialog was started after the end
}

TEST(FilePickCommand, ADesktopWithoutADialogSaysItCouldNotOpenOne) {
    testing::FakeDesktopShell shell;
    // Here a start function does exist and runs start_pick_files against the fake shell, so the
    // failure has to travel back through `done`.
    PickerFixture f([&](std::function<void(shell::PickedFiles)> done) { shell::start_pick_files(shell, std::move(done)); });
    EXPECT_EQ(f.pick(), kDialogFailed);
    // No picker at all (a program without a window).
    PickerFixture none(FilePickerGate::Start{});
    // With an empty start function there is nothing to call, yet the reply is the same as for a
    // desktop without a dialog.
    EXPECT_EQ(none.pick(), kDialogFailed);
}

}  // namespace
}  // namespace ryn::app::commands
