// The known-host removal command: argument checks, the saved list, failed saves and the blocking pool.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/thread_pool.hpp>

#include <optional>
#include <stdexcept>

#include "app/commands/known_host_commands.hpp"
#include "testing/in_memory_settings.hpp"

using namespace ryn::identity;
using namespace ryn::app::commands;

namespace {
// Exactly 64 lowercase hex digits ending in "25". The tests below cut and extend this string to
// make near misses, so its length and last digit matter to them.
const std::string kHexA = "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925";
const std::string kHexB = std::string(64, 'b');
// Globals of one file are initialised in the order they are written, so the hex strings must stay
// above the fingerprints parsed from them. The result is dereferenced unchecked, so both strings
// must be valid fingerprints.
const Fingerprint kFpA = *parse_fingerprint_hex(kHexA);
const Fingerprint kFpB = *parse_fingerprint_hex(kHexB);

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

TEST(KnownHostRemove, RemovesTheMatchingEntryWhateverTheArgumentsCaseOrSpaces) {
    // The last argument puts a no-break space (U+00A0) in front and an ideographic space (U+3000)
    // behind, both in UTF-8, so trimming ASCII blanks alone would not pass.
    for (std::string arg : {kHexA, upper(kHexA), "  " + kHexA + "\n", "\xC2\xA0" + upper(kHexA) + "\xE3\x80\x80\t"}) {
        ryn::testing::InMemorySettings app;
        // The matching entry stands second, so removing whatever comes first would leave the wrong
        // fingerprint and fail below.
        app.settings().known_hosts = {{kFpB, "b", std::nullopt}, {kFpA, "a", std::string("A")}};
        auto r = known_host_remove(app, arg);
        ASSERT_TRUE(r) << arg;
        ASSERT_EQ(app.settings().known_hosts.size(), 1u);
        EXPECT_EQ(app.settings().known_hosts[0].fingerprint, kFpB);
        ASSERT_EQ(app.saved.size(), 1u);
        // The record handed to the save already lacks the entry, which shows that the list is
        // changed before it is saved.
        EXPECT_EQ(app.saved[0].known_hosts, app.settings().known_hosts);
        EXPECT_EQ(*r, write_known_host_views_json(known_host_views(app.settings().known_hosts)));
    }
}

// A fingerprint that is not listed is no error: the command still succeeds, saves once and answers
// the full list.
TEST(KnownHostRemove, UnknownFingerprintStillSavesAndListsAll) {
    // Unknown: another key altogether, or one that differs from a listed one in its last byte alone.
    const std::string near_a = kHexA.substr(0, 63) + "4";
    for (const std::string& unknown : {std::string(64, 'c'), near_a}) {
        SCOPED_TRACE(unknown);
        ryn::testing::InMemorySettings app;
        app.settings().known_hosts = {{kFpA, "a", std::nullopt}, {kFpB, "b", std::nullopt}};
        auto r = known_host_remove(app, unknown);
        ASSERT_TRUE(r);
        EXPECT_EQ(app.saved.size(), 1u);
        EXPECT_EQ(app.settings().known_hosts.size(), 2u);
        // Order of the stored list is kept.
        EXPECT_LT(r->find(kHexA), r->find(kHexB));
    }
}

TEST(KnownHostRemove, RemovingTheLastEntryAnswersAnEmptyArray) {
    ryn::testing::InMemorySettings app;
    app.settings().known_hosts = {{kFpA, "a", std::nullopt}};
    auto r = known_host_remove(app, kHexA);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "[]");
}

TEST(KnownHostRemove, InvalidArgumentsChangeNothing) {
    // Three of these have the right length of 64 and fail on their content: the "g", the "x" of
    // "0x" with 62 digits after it, and the blank between 32 and 31 digits. Blanks are dropped at
    // the ends only, never inside.
    for (std::string arg : {kHexA.substr(0, 63), kHexA + "0", kHexA.substr(0, 63) + "g", std::string(""),
                            "0x" + kHexA.substr(2), kHexA.substr(0, 32) + " " + kHexA.substr(32, 31)}) {
        ryn::testing::InMemorySettings app;
        app.settings().known_hosts = {{kFpA, "a", std::nullopt}};
        auto r = known_host_remove(app, arg);
        ASSERT_FALSE(r) << arg;
        EXPECT_EQ(r.error(), (CommandError{"invalid", "Cihazın kimlik bilgisi geçersiz."}));
        EXPECT_TRUE(app.saved.empty());
        EXPECT_EQ(app.settings().known_hosts.size(), 1u);
    }
}

TEST(KnownHostRemove, AFailedSaveRestoresTheListAndLogs) {
    ryn::testing::InMemorySettings app;
    app.settings().known_hosts = {{kFpA, "a", std::nullopt}, {kFpB, "b", std::nullopt}};
    // The cause given here must reach the log line alone. The caller gets a fixed sentence that
    // does not contain it.
    app.fail_saves_with = "disk dolu";
    auto r = known_host_remove(app, kHexA);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "settings_save");
    EXPECT_EQ(r.error().message,
              "Ayarlar kaydedilemedi. Diskte boş yer olduğunu ve bu klasöre yazma izninizin bulunduğunu kontrol edin.");
    // Size and first entry together show that the removed entry is back in its old place, not
    // appended at the end.
    ASSERT_EQ(app.settings().known_hosts.size(), 2u);
    EXPECT_EQ(app.settings().known_hosts[0].fingerprint, kFpA);
    ASSERT_EQ(app.log.size(), 1u);
    EXPECT_EQ(app.log[0], "uygulama.log: ayarlar kaydedilemedi: disk dolu");
    // A following listing still shows the entry.
    EXPECT_NE(write_known_host_views_json(known_host_views(app.settings().known_hosts)).find(kHexA), std::string::npos);
}

namespace {
// A settings record whose save throws, to stand for a blocking job that ends without a result.
class ThrowingSettings final : public SettingsAccess {
public:
    std::mutex& settings_mutex() override { return mutex_; }
    Settings& settings() override { return settings_; }
    // Throws instead of returning a failed status, so the command ends through the exception path
    // and its "internal" error, not through "settings_save".
    ryn::base::Status<std::string> save_settings(const Settings&) override { throw std::runtime_error("havuz kapandı"); }
    void log_line(std::string_view file, std::string_view text) override { log.push_back(std::string(file) + ": " + std::string(text)); }
    std::vector<std::string> log;

private:
    std::mutex mutex_;
    Settings settings_;
};

// Drives one awaitable to its end on a loop of its own and returns the value. An exception from
// the task is rethrown by the completion handler and leaves through io.run().
template <class T>
T run_async(asio::awaitable<T> task, asio::thread_pool& pool) {
    asio::io_context io;
    std::optional<T> out;
    // The job runs on the pool; keep the loop alive until the answer is back.
    auto work = asio::make_work_guard(io);
    // The lambda is kept in a named variable because its coroutine reaches the captures through
    // the closure object. A temporary closure would be gone when the coroutine resumes.
    auto body = [&]() -> asio::awaitable<void> { out = co_await std::move(task); };
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
        // Releases the loop first, even when an exception follows. With the guard still held,
        // io.run() would not return after a successful task.
        work.reset();
        if (e) std::rethrow_exception(e);
    });
    io.run();
    EXPECT_TRUE(out.has_value());
    (void)pool;
    return std::move(*out);
}
}  // namespace

TEST(KnownHostRemoveAsync, RunsOnTheBlockingPoolAndMapsFailures) {
    asio::thread_pool pool(1);
    auto app = std::make_shared<ryn::testing::InMemorySettings>();
    app->settings().known_hosts = {{kFpA, "a", std::nullopt}};
    auto ok = run_async(known_host_remove_async(app, " " + upper(kHexA), pool.get_executor()), pool);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "[]");

    // The bad argument comes back as an ordinary error value through the same asynchronous path,
    // after the list was emptied by the call above.
    auto invalid = run_async(known_host_remove_async(app, "xyz", pool.get_executor()), pool);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, "invalid");

    // The exception thrown on the pool thread must become an error value and one log line, and
    // must not escape from run_async.
    auto throwing = std::make_shared<ThrowingSettings>();
    auto internal = run_async(known_host_remove_async(throwing, kHexA, pool.get_executor()), pool);
    ASSERT_FALSE(internal);
    EXPECT_EQ(internal.error(),
              (CommandError{"internal", "Beklenmeyen bir sorun oluştu. Uygulamayı kapatıp yeniden açmayı deneyin."}));
    ASSERT_EQ(throwing->log.size(), 1u);
    EXPECT_EQ(throwing->log[0], "uygulama.log: iç hata: havuz kapandı");
    pool.join();
}
