// The product's page bridge with the real command surface, under Xvfb: a page served from the
// "ryn" scheme calls commands through fetch (JSON, an error record, binary answers) and receives
// an event pushed by a command, all through the same window.ryn the front end uses.

#include <gtest/gtest.h>

#include <glib.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <thread>

#include <nlohmann/json.hpp>

#include "testing/fake_key_store.hpp"
#include "app/audit/audit_log.hpp"
#include "platform/protect/protect.hpp"
#include "app/commands/command_surface.hpp"
#include "base/gcc_false_alarm.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "testing/temp_dir.hpp"
#include "testing/x11/desktop_leak_suppressions.hpp"
#include "testing/x11/x_session.hpp"

namespace ryn::app::commands {
namespace {

// The page asks for /app.js, while the file source given to load_front_end matches app.js without
// the slash. If one name changes alone, the script never loads, nothing reports, and the run ends
// by the timer.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/app.js"></script></head><body>köprü</body></html>)";

// The page's own script, served as a file: inline script is not allowed by the page's policy.
constexpr const char* kScript = R"JS(
(async function () {
  const out = {};
  const changed = new Promise((resolve) => ryn.listen("ryn://settings-changed", (d) => resolve(d)));
  try {
    out.info = await ryn.invoke("device_info");
    const empty = await ryn.invoke("viewer_poll_video");
    out.poll = { buffer: empty instanceof ArrayBuffer, length: empty.byteLength };
    const bytes = new Uint8Array(await ryn.invoke("ikili"));
    out.bytes = Array.from(bytes);
    try {
      await ryn.invoke("known_host_remove", { fingerprintHex: "kısa" });
      out.error = "yanıtlandı";
    } catch (e) {
      out.error = e;
    }
    try {
      await ryn.invoke("yok_boyle_komut", {});
    } catch (e) {
      out.unknown = e;
    }
    const saved = await ryn.invoke("settings_set", { payload: { viewer_name: "Köprü Testi" } });
    out.saved = saved.settings.viewer_name;
    out.event = (await changed).viewer_name;
  } catch (e) {
    out.failure = String(e);
  }
  await ryn.invoke("rapor", out);
})();
)JS";

// Seed bytes run 5, 8, 11 up to 31 * 3 + 5 = 98, so they fit a byte without wrapping and give the
// same identity on each run.
identity::DeviceIdentity bridge_identity() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 3 + 5);
    return identity::DeviceIdentity::from_seed(seed);
}

// The shell's loop runs on this thread and the runtime on a worker. The page script collects its
// results in one object and sends it with the command "rapor". That command stores the object and
// ends the loop, and the checks come after both threads are done.
TEST(WebKitBridge, PageCallsCommandsReceivesBinaryAnswersAndEventsUnderXvfb) {
    testing::XSession x(false, false);
    if (!x.ok()) {
        // A missing display server fails the test under CI, so it cannot pass there by being
        // skipped.
        if (testing::running_in_ci()) FAIL() << "Xvfb is needed under CI";
        GTEST_SKIP() << "no Xvfb";
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);
    testing::TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);

    std::string error;
    auto shell = platform::desktop::make_gtk_desktop_shell("köprü", error);
    ASSERT_TRUE(shell) << error;
    // A plain pointer for the services, the handler and the timer. The shell stays owned by the
    // unique holder above, which must outlive their use of it.
    platform::desktop::DesktopShell* s = shell.get();

    auto conn = audit::open_memory_audit_db(true);
    ASSERT_TRUE(conn);
    auto audit = std::make_shared<audit::AuditLog>(std::move(*conn), true);
    settings::Settings initial;
    initial.host_name = "masa";
    initial.viewer_name = "izleyici";
    auto settings = std::make_shared<settings::SettingsStore>(initial, dir.path(), ryn::testing::fake_protector(), false);
    auto state = std::make_shared<shell::AppState>(dir.path(), bridge_identity(), audit, settings, std::vector<shell::AppNotice>{}, std::nullopt);

    asio::io_context runtime;
    // Without this guard runtime.run() would return as soon as it had no work, and later commands
    // would find no thread to run them.
    auto work = asio::make_work_guard(runtime);
    std::thread worker([&runtime] { runtime.run(); });
    auto surface = make_command_surface(shell::ShellServices{state, runtime.get_executor(), s});

    nlohmann::json report;
    // The handler captures locals by reference, so they must live until the loop has ended. Two
    // names are answered here for the test, and the rest go to the real command surface.
    s->set_command_handler([&](const std::string& name, const std::string& args, platform::desktop::CommandAnswer answer) {
        if (name == "rapor") {
            report = nlohmann::json::parse(args);
            answer(platform::desktop::CommandResponse{true, "null", false});
            s->quit(0);
            return;
        }
        if (name == "ikili") {
            // The length 9 is given because the data holds zero bytes. Built from the bare
            // literal, the string would stop after the first byte, 0xB2.
            answer(platform::desktop::CommandResponse{true, std::string("\xB2\x00\x03\x00\x00\x00\xFF\x00\x7F", 9), true});
            return;
        }
        // The answer and the surface are captured by copy, so an outcome that arrives after this
        // handler has returned can still be delivered.
        const bool handled = surface->dispatch(state, name, args, [answer, surface](shell::CommandOutcome o) {
            if (auto* j = std::get_if<shell::CommandJson>(&o)) {
                answer(platform::desktop::CommandResponse{true, j->json, false});
            } else if (auto* b = std::get_if<shell::CommandBytes>(&o)) {
                // g++ 12 at -O2 takes the moved variant's byte vector for unset (GCC bug 80635)
                RYN_GCC_FALSE_ALARM_BEGIN("-Wmaybe-uninitialized")
                answer(platform::desktop::CommandResponse{true, std::string(b->bytes.begin(), b->bytes.end()), true});
                RYN_GCC_FALSE_ALARM_END
            } else if (auto* e = std::get_if<wire::CommandError>(&o)) {
                // A command error reaches the page as a JSON object with kind and message, while a
                // rejection below becomes a plain JSON string.
                answer(platform::desktop::CommandResponse{false, surface->write_error(*e), false});
            } else {
                answer(platform::desktop::CommandResponse{false, nlohmann::json(std::get<shell::CommandRejection>(o).text).dump(), false});
            }
        });
        // The callback is not relied on for a name the surface does not handle. The answer is
        // given here, or the page would wait for it until the timer.
        if (!handled) answer(platform::desktop::CommandResponse{false, nlohmann::json("komut bulunamadı: " + name).dump(), false, true});
    });
    s->load_front_end([](std::string_view path) -> std::optional<std::string> {
        if (path == "index.html") return std::string(kPage);
        if (path == "app.js") return std::string(kScript);
        return std::nullopt;
    });
    // If the page never reports, the loop ends with 2 after 60 seconds and the check on run()
    // fails instead of hanging.
    g_timeout_add_seconds(
        60,
        [](gpointer p) -> gboolean {
            static_cast<platform::desktop::DesktopShell*>(p)->quit(2);
            return G_SOURCE_REMOVE;
        },
        s);
    EXPECT_EQ(shell->run(), 0) << "the page did not report";
    // The surface stops while its runtime still has a thread. Then the guard goes, which lets
    // run() return, and only then can join() finish.
    surface->stop();
    work.reset();
    worker.join();

    EXPECT_FALSE(report.contains("failure")) << report.dump();
    EXPECT_EQ(report["info"]["version"], "1.4.0");
    EXPECT_EQ(report["info"]["host_name"], "masa");
    // An answer with no bytes must still arrive as an ArrayBuffer of length 0, not as null or
    // text.
    EXPECT_EQ(report["poll"], nlohmann::json::parse(R"({"buffer":true,"length":0})"));
    EXPECT_EQ(report["bytes"], nlohmann::json::parse("[178,0,3,0,0,0,255,0,127]"));
    EXPECT_EQ(report["error"], nlohmann::json::parse(R"({"kind":"invalid","message":"Cihazın kimlik bilgisi geçersiz."})"));
    EXPECT_EQ(report["unknown"], "komut bulunamadı: yok_boyle_komut");
    EXPECT_EQ(report["saved"], "Köprü Testi");
    // The script starts listening before it calls settings_set, so the event cannot pass before
    // there is a listener.
    EXPECT_EQ(report["event"], "Köprü Testi");
    // Released before the locals declared after it, because its handler still refers to the
    // surface, the state and the report.
    shell.reset();
}

}  // namespace
}  // namespace ryn::app::commands
