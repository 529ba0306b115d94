/*
 * Runs the real input worker on its own thread against a fake backend and checks what it sends,
 * shows, audits and returns. Batches enter through the command queue, and results come back
 * through the backend's record, the status watch and the callbacks of the worker's context.
 * WorkerFixture waits in real time and suits tests of plain outcomes, while ClockedWorker replaces
 * the clock and the sleep so that time limits can be tested to the millisecond. Both clear the
 * held-input register, which is shared by the whole process, before and after use, so these tests
 * must not run side by side in one process.
 */
#include "host/input/input_worker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "host/input/held_inputs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/host/fake_input_backend.hpp"

namespace ryn::host::input {
namespace {

using platform::input::ActionKind;

struct WorkerFixture {
    // The register is emptied before this object's backend is set, so nothing left from an earlier
    // test counts here.
    WorkerFixture() {
        clear_held_inputs();
        set_held_input_backend(&backend);
        status = host::session::InputStatusWatch::create({});
        block = std::make_shared<InputBlockState>(status);
    }
    // The thread is joined first because it still uses the backend and the callbacks, which point
    // into this object. The global backend pointer is then reset before the backend itself is
    // destroyed. This only waits; stop() is what ends the worker.
    ~WorkerFixture() {
        if (thread.joinable()) thread.join();
        set_held_input_backend(nullptr);
        clear_held_inputs();
    }
    void start() {
        // The fields are filled by position, so their order must match InputWorkerContext. The
        // clock is left empty, and a wait of whatever length becomes 1 ms of real time to keep the
        // tests short.
        InputWorkerContext c{block, commands, capture_available, control, &backend, MonitorTarget{}, {},
                             [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                             [this](const std::string& l) {
                                 std::lock_guard lock(log_mutex);
                                 log.push_back(l);
                             },
                             [this](const std::string&) {
                                 std::lock_guard lock(log_mutex);
                                 audit_rows.push_back("girdi_engellendi");
                             },
                             [this](std::optional<InputNotice> n) {
                                 std::lock_guard lock(log_mutex);
                                 notice = std::move(n);
                             },
                             {}};
        // The context is copied into the thread, but its callbacks hold this, so the fixture must
        // not move while the worker runs.
        thread = std::thread([this, c] { result = run_input_worker(c); });
    }
    // Returns true when the worker ended with inputs that may still be held. The result is read
    // after the join, so it needs no lock.
    bool stop() {
        request_input_stop(*control, *commands);
        thread.join();
        return result;
    }
    void batch(std::vector<wire::InputEvent> events) { commands->try_push(InputCommand{std::move(events)}); }
    // Waits until the worker has taken everything queued (a test guard, not a timing check).
    void drain() {
        for (int i = 0; i < 2000 && !idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // An empty queue only means that the last command was taken. This pause gives the worker
        // time to finish acting on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool idle() { return commands->size() == 0; }
    std::vector<std::string> tips() {
        std::lock_guard lock(log_mutex);
        return audit_rows;
    }
    // An empty result means either that no notice came yet or that the last one was cleared.
    std::optional<InputNotice> shown() {
        std::lock_guard lock(log_mutex);
        return notice;
    }

    ryn::testing::FakeInputBackend backend;
    std::shared_ptr<host::session::InputStatusWatch> status;
    std::shared_ptr<InputBlockState> block;
    std::shared_ptr<InputCommandQueue> commands = std::make_shared<InputCommandQueue>(64);
    std::shared_ptr<std::atomic<bool>> capture_available = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<InputControl> control = std::make_shared<InputControl>();
    // Guards log, audit_rows and notice, which the worker's callbacks write and the test thread
    // reads.
    std::mutex log_mutex;
    std::vector<std::string> log;
    std::vector<std::string> audit_rows;
    std::optional<InputNotice> notice;
    std::thread thread;
    bool result = false;
};

TEST(InputWorker, HeldInputsAreReleasedAtSessionEndAndAtStop) {
    WorkerFixture f;
    f.start();
    f.batch({wire::Key{"ShiftLeft", true}, wire::MouseButton{0, true}});
    f.drain();
    EXPECT_EQ(count_held_inputs(), 2u);
    // Throws away the two presses, so that what is read after the session end is the releases
    // alone.
    f.backend.take_sent();
    notify_input_session_end(*f.control, *f.commands);
    f.drain();
    EXPECT_EQ(count_held_inputs(), 0u);
    auto sent = f.backend.take_sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].down);
    EXPECT_FALSE(sent[1].down);

    f.batch({wire::Key{"KeyA", true}});
    f.drain();
    f.backend.take_sent();
    // The second way out: stopping the worker must release A as well. The release goes through, so
    // the result is false.
    EXPECT_FALSE(f.stop());
    sent = f.backend.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, ActionKind::Key);
    EXPECT_FALSE(sent[0].down);
    EXPECT_EQ(count_held_inputs(), 0u);
}

TEST(InputWorker, RefusedInjectionIsShownToTheUserAndTheViewerAndAuditedOnce) {
    WorkerFixture f;
    // A limit of zero makes the backend refuse each action.
    f.backend.accept_limit = 0;
    f.start();
    f.batch({wire::MouseMove{0.5, 0.5}});
    f.batch({wire::MouseMove{0.6, 0.5}});
    f.drain();
    EXPECT_EQ(f.status->get(), (host::session::InputState{false, "blocked"}));
    auto notice = f.shown();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->code, "blocked");
    // Two batches were refused for the same reason, yet there is one audit row.
    EXPECT_EQ(f.tips(), std::vector<std::string>{"girdi_engellendi"});
    EXPECT_FALSE(f.stop());
}

TEST(InputWorker, ReleasesThatNeverGoOutAreReportedAndTheEndSaysInputsMayBeHeld) {
    WorkerFixture f;
    f.start();
    f.batch({wire::Key{"ControlLeft", true}});
    f.drain();
    // Set after the press has gone out, so the key is really down and just its release is refused.
    f.backend.accept_limit = 0;
    notify_input_session_end(*f.control, *f.commands);
    f.drain();
    auto notice = f.shown();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->code, "release_failed");
    EXPECT_TRUE(f.stop());
    // The register is empty although the release was refused, so a zero count does not prove that
    // the key is up. The true returned by stop() carries that doubt.
    EXPECT_EQ(count_held_inputs(), 0u);
}

TEST(InputWorker, InputIsDroppedWhileCaptureFails) {
    WorkerFixture f;
    // Set before the start, so the batch cannot slip through first. The key must reach neither the
    // backend nor the register.
    f.capture_available->store(false);
    f.start();
    f.batch({wire::Key{"KeyA", true}});
    f.drain();
    EXPECT_TRUE(f.backend.take_sent().empty());
    EXPECT_EQ(count_held_inputs(), 0u);
    EXPECT_FALSE(f.stop());
}

// A worker on its own thread whose clock moves only when the test moves it or the worker sleeps
// (a sleep moves the clock at once and takes no real time). What the worker reports is kept in
// order with the clock's reading; the test waits for a report, never for time.
struct ClockedWorker {
    struct Report {
        std::string what;  // "notice <code>", "notice none", "audit", or a log line
        std::chrono::milliseconds at;
    };

    ClockedWorker() {
        clear_held_inputs();
        set_held_input_backend(&backend);
        start_time = clock.now();
    }
    ~ClockedWorker() {
        // A failed ASSERT leaves the test while the worker is still running. Closing the queue
        // through finish() lets the join return.
        if (thread.joinable()) finish();
        set_held_input_backend(nullptr);
        clear_held_inputs();
    }
    void start() {
        InputWorkerContext c{block,
                             commands,
                             capture_available,
                             control,
                             &backend,
                             MonitorTarget{},
                             [this] {
                                 std::lock_guard l(mutex);
                                 return clock.now();
                             },
                             [this](std::chrono::milliseconds d) {
                                 // A wait of 250 ms returns at once with the clock 250 ms further
                                 // on, so long retry periods pass without real waiting.
                                 std::lock_guard l(mutex);
                                 clock.advance(d);
                             },
                             [this](const std::string& line) { report(line); },
                             [this](const std::string&) { report("audit"); },
                             [this](std::optional<InputNotice> n) { report(n ? "notice " + n->code : "notice none"); },
                             {}};
        thread = std::thread([this, c] { result = run_input_worker(c); });
    }
    // Called on the worker's thread. The text and its time are stored under one lock, so the clock
    // cannot move between them. The caller must not already hold the mutex.
    void report(std::string what) {
        std::lock_guard l(mutex);
        reports.push_back({std::move(what), elapsed()});
        changed.notify_all();
    }
    // Reads the clock without locking; the caller must hold the mutex, as report() does.
    std::chrono::milliseconds elapsed() const { return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start_time); }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard l(mutex);
        clock.advance(d);
    }
    // Takes the backend's own mutex, since the worker may be sending at this moment. Zero refuses
    // everything, and an empty limit accepts everything.
    void refuse_input(bool refuse) {
        std::lock_guard l(backend.mutex);
        backend.accept_limit = refuse ? std::optional<std::size_t>(0) : std::nullopt;
    }
    void batch(std::vector<wire::InputEvent> events) { commands->try_push(InputCommand{std::move(events)}); }
    // Waits until `n` reports of `what` came; the bound only keeps a broken worker from hanging the test.
    bool wait_for(const std::string& what, std::size_t n = 1) {
        std::unique_lock l(mutex);
        // The condition is tested before waiting, so a report that already came counts. n is the
        // total since the start, not since this call: to wait for a second "notice blocked", ask
        // for 2.
        return changed.wait_for(l, std::chrono::seconds(60), [&] { return count_locked(what) >= n; });
    }
    std::size_t count(const std::string& what) {
        std::lock_guard l(mutex);
        return count_locked(what);
    }
    // Needs the mutex held. wait_for calls this while it owns the lock, and locking a std::mutex
    // again on the same thread is not allowed.
    std::size_t count_locked(const std::string& what) const {
        return static_cast<std::size_t>(std::count_if(reports.begin(), reports.end(), [&](const Report& r) { return r.what == what; }));
    }
    // Cuts the seven characters of "notice " off, so "notice blocked" becomes "blocked" and a
    // cleared notice becomes "none".
    std::vector<std::string> notices() {
        std::lock_guard l(mutex);
        std::vector<std::string> out;
        for (const auto& r : reports)
            if (r.what.starts_with("notice ")) out.push_back(r.what.substr(7));
        return out;
    }
    // Gives the time of the first matching report, even if the same text came again later.
    std::optional<std::chrono::milliseconds> time_of(const std::string& what) {
        std::lock_guard l(mutex);
        for (const auto& r : reports)
            if (r.what == what) return r.at;
        return std::nullopt;
    }
    // Closes the channel: the worker takes what is queued, then ends.
    bool finish() {
        commands->close();
        thread.join();
        return result;
    }

    ryn::testing::FakeClock clock;
    base::Instant start_time;
    ryn::testing::FakeInputBackend backend;
    // Must stay above block, whose initializer uses it; members are initialized in the order they
    // are declared.
    std::shared_ptr<host::session::InputStatusWatch> status = host::session::InputStatusWatch::create({});
    std::shared_ptr<InputBlockState> block = std::make_shared<InputBlockState>(status);
    std::shared_ptr<InputCommandQueue> commands = std::make_shared<InputCommandQueue>(64);
    std::shared_ptr<std::atomic<bool>> capture_available = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<InputControl> control = std::make_shared<InputControl>();
    // Guards the clock and the reports. The backend has a mutex of its own.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Report> reports;
    std::thread thread;
    bool result = false;
};

// A move presses nothing, so it can be refused or accepted without leaving a held input behind.
const std::vector<wire::InputEvent> kMove{wire::MouseMove{0.5, 0.5}};

// A refused batch shows its notice; a batch that goes through clears it only when the last
// refusal is 3 s old or more, so the notice stays readable.
TEST(InputWorkerTiming, NoticeStaysThreeSecondsAfterTheLastRefusal) {
    using std::chrono::milliseconds;
    struct Case {
        milliseconds gap;
        std::vector<std::string> notices;
        host::session::InputState status;
    } cases[] = {
        {milliseconds(0), {"blocked"}, {false, "blocked"}},
        {milliseconds(2999), {"blocked"}, {false, "blocked"}},
        {milliseconds(3000), {"blocked", "none"}, {true, ""}},
        {milliseconds(3001), {"blocked", "none"}, {true, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap.count());
        ClockedWorker w;
        w.refuse_input(true);
        w.start();
        w.batch(kMove);
        // The refusal must have been seen before it is lifted, or the first batch could go through
        // and show no notice.
        ASSERT_TRUE(w.wait_for("notice blocked"));
        w.refuse_input(false);
        // The clock moves before the second batch is queued. At 2999 ms the notice stays and the
        // status remains blocked; at 3000 ms both are cleared.
        w.advance(c.gap);
        w.batch(kMove);
        // finish() lets the worker handle the queued batch before it ends, so the notices compared
        // below are complete.
        EXPECT_FALSE(w.finish());
        EXPECT_EQ(w.notices(), c.notices);
        EXPECT_EQ(w.status->get(), c.status);
    }
}

// A reason shown again after its notice was cleared is written to the audit log again only when
// its last row is a minute old or more; another reason is written at once.
TEST(InputWorkerTiming, HeldInputAuditAtMostOncePerMinutePerReason) {
    using std::chrono::milliseconds;
    struct Case {
        const char* what;
        // Counted from the first refusal. It must be at least 3 s, since that much passes while
        // the first notice is being cleared.
        milliseconds since_first_row;
        bool elevated_second;  // the second refusal comes from a privileged window
        std::size_t audit_rows;
    } cases[] = {
        {"same reason within the minute", milliseconds(59999), false, 1},
        {"same reason a minute later", milliseconds(60000), false, 2},
        {"same reason more than a minute later", milliseconds(90000), false, 2},
        {"another reason within the minute", milliseconds(4000), true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClockedWorker w;
        w.refuse_input(true);
        w.start();
        w.batch(kMove);
        ASSERT_TRUE(w.wait_for("notice blocked"));
        w.refuse_input(false);
        w.advance(std::chrono::seconds(3));
        w.batch(kMove);
        ASSERT_TRUE(w.wait_for("notice none"));
        // Three seconds are already used up, so for 59999 ms the clock moves another 56999 ms.
        // That is one millisecond short of the minute, and no second row is written.
        w.advance(c.since_first_row - std::chrono::seconds(3));
        const std::string second = c.elevated_second ? "notice elevated_window" : "notice blocked";
        if (c.elevated_second) {
            {
                std::lock_guard l(w.backend.mutex);
                w.backend.focused_elevated = true;
            }
            // The key is accepted by the backend, but the focused window is privileged, which
            // gives a reason other than "blocked".
            w.batch({wire::Key{"KeyA", true}});
        } else {
            w.refuse_input(true);
            w.batch(kMove);
        }
        // "notice blocked" already came once in the first half, so the repeat is the second one;
        // the elevated notice is new and is waited for once.
        ASSERT_TRUE(w.wait_for(second, c.elevated_second ? 1 : 2));
        // A refusal's row is written before its notice is shown; what the end of the worker
        // writes later is not part of this rule.
        EXPECT_EQ(w.count("audit"), c.audit_rows);
        w.finish();
    }
}

// A release a privileged window may have swallowed is sent again every 250 ms, 40 times, then the
// worker gives up, leaves the notice on screen and says inputs may still be held.
TEST(InputWorkerTiming, ReleasesAreResentFortyTimesThenGivenUp) {
    struct Case {
        const char* what;
        std::vector<wire::InputEvent> batch;
    } cases[] = {
        {"a key", {wire::Key{"KeyA", true}, wire::Key{"KeyA", false}}},
        {"a mouse button", {wire::MouseButton{0, true}, wire::MouseButton{0, false}}},
    };
    // Must match the worker's log line exactly, because wait_for compares whole strings.
    const std::string give_up = "girdi: bırakma yeniden gönderildi ama ulaştığı doğrulanamadı; uyarı ekranda bırakıldı";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClockedWorker w;
        // Keys depend on the focused window and buttons on the one under the pointer, so setting
        // both covers both cases.
        w.backend.focused_elevated = true;
        w.backend.pointer_elevated = true;
        w.start();
        w.batch(c.batch);
        ASSERT_TRUE(w.wait_for("notice elevated_window"));
        // The release was sent, but it may not have arrived, so the input still counts as held.
        EXPECT_EQ(count_held_inputs(), 1u);
        // Discards the press and the first release, leaving the resent ones to be counted.
        w.backend.take_sent();
        notify_input_session_end(*w.control, *w.commands);
        ASSERT_TRUE(w.wait_for(give_up));
        const auto resent = w.backend.take_sent();
        EXPECT_EQ(resent.size(), 40u);
        EXPECT_TRUE(std::none_of(resent.begin(), resent.end(), [](const auto& a) { return a.down; }));
        const auto failed_at = w.time_of("notice release_failed");
        ASSERT_TRUE(failed_at.has_value());
        // 40 sends at 250 ms apart make 10 s on the worker's clock, measured from the notice to
        // the line that gives up.
        EXPECT_EQ(*w.time_of(give_up) - *failed_at, std::chrono::seconds(10));
        EXPECT_EQ(count_held_inputs(), 0u);
        EXPECT_TRUE(w.finish());
        EXPECT_EQ(w.notices().back(), "release_failed");
        // Once it has given up, the worker does not send the release again on its way out.
        EXPECT_TRUE(w.backend.take_sent().empty());
    }
}

}  // namespace
}  // namespace ryn::host::input
