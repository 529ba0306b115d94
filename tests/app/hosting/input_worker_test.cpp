/*
 * Runs the real input worker on its own thread against a fake injection backend and checks what
 * happens to keys and buttons that are down when a session ends, injection is refused or capture
 * fails. A test queues batches, lets the worker drain them, then looks at the backend's sent
 * actions, the held-input count, the host notice and the audit rows. The held-input record and its
 * backend pointer are shared by the whole process, so the fixture resets them on both sides of a
 * test. `start()` must come before `drain()` and `stop()`, since nothing else empties the queue or
 * ends the thread.
 */
#include "app/hosting/input_worker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/hosting/held_inputs.hpp"
#include "testing/host/fake_hosting_desktop.hpp"
#include "testing/host/fake_input_backend.hpp"

namespace ryn::app::hosting {
namespace {

using platform::input::ActionKind;

struct WorkerFixture {
    WorkerFixture() {
        clear_held_inputs();
        set_held_input_backend(&backend);
        settings = std::make_shared<settings::SettingsStore>(settings::Settings{}, "/nonexistent", nullptr, false);
        audit = std::make_shared<audit::AuditLog>(std::move(*audit::open_memory_audit_db(true)), true);
        desktop = std::make_shared<ryn::testing::FakeHostingDesktop>();
        hosting = std::make_shared<Hosting>(HostingDeps{settings, audit, {}, desktop, [] {
                                                            return std::vector<rendezvous::LocalAddress>{};
                                                        }});
        status = host::session::InputStatusWatch::create({});
        block = std::make_shared<InputBlockState>(status);
    }
    ~WorkerFixture() {
        if (thread.joinable()) thread.join();
        // The worker has been joined by now, so nothing is injecting any more. The global pointer
        // has to go before `backend`, a member of this fixture, is destroyed, or it would dangle
        // into the next test.
        set_held_input_backend(nullptr);
        clear_held_inputs();
    }
    void start() {
        InputWorkerContext c{hosting, block, commands, capture_available, control, &backend, MonitorTarget{}, {},
                             [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                             [this](const std::string& l) {
                                 // The worker calls this from its own thread, so the list needs a
                                 // lock.
                                 std::lock_guard lock(log_mutex);
                                 log.push_back(l);
                             }};
        // The context is copied into the thread. `result` is a plain bool written there, and may
        // be read only after the join, as `stop()` does.
        thread = std::thread([this, c] { result = run_input_worker(c); });
    }
    bool stop() {
        request_input_stop(*control, *commands);
        thread.join();
        return result;
    }
    void batch(std::vector<wire::InputEvent> events) { commands->try_push(InputCommand{std::move(events)}); }
    // Waits until the worker has taken everything queued (a test guard, not a timing check).
    void drain() {
        for (int i = 0; i < 2000 && !idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // An empty queue only shows that the last command was taken, not that it was carried out;
        // the extra 20 ms gives the worker time to finish it. The loop above gives up after 2000
        // rounds, at least 2 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool idle() { return commands->size() == 0; }
    std::vector<std::string> tips() {
        std::vector<std::string> out;
        if (auto rows = audit::read_audit_tail(*audit, 100)) {
            for (const auto& r : *rows) out.push_back(r.tip);
        }
        return out;
    }

    ryn::testing::FakeInputBackend backend;
    std::shared_ptr<settings::SettingsStore> settings;
    std::shared_ptr<audit::AuditLog> audit;
    std::shared_ptr<ryn::testing::FakeHostingDesktop> desktop;
    std::shared_ptr<Hosting> hosting;
    std::shared_ptr<host::session::InputStatusWatch> status;
    std::shared_ptr<InputBlockState> block;
    std::shared_ptr<InputCommandQueue> commands = std::make_shared<InputCommandQueue>(64);
    std::shared_ptr<std::atomic<bool>> capture_available = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<InputControl> control = std::make_shared<InputControl>();
    std::mutex log_mutex;
    std::vector<std::string> log;
    std::thread thread;
    bool result = false;
};

TEST(InputWorker, HeldInputsAreReleasedAtSessionEndAndAtStop) {
    WorkerFixture f;
    f.start();
    f.batch({wire::Key{"ShiftLeft", true}, wire::MouseButton{0, true}});
    f.drain();
    EXPECT_EQ(count_held_inputs(), 2u);
    // Taking the sent actions also empties the record, so the two presses do not mix with the
    // releases counted next.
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
    EXPECT_FALSE(f.stop());
    sent = f.backend.take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].kind, ActionKind::Key);
    EXPECT_FALSE(sent[0].down);
    EXPECT_EQ(count_held_inputs(), 0u);
}

TEST(InputWorker, RefusedInjectionIsShownToTheUserAndTheViewerAndAuditedOnce) {
    WorkerFixture f;
    // With a limit of 0 the backend accepts no action, which stands for the system refusing
    // injection.
    f.backend.accept_limit = 0;
    f.start();
    f.batch({wire::MouseMove{0.5, 0.5}});
    f.batch({wire::MouseMove{0.6, 0.5}});
    f.drain();
    EXPECT_EQ(f.status->get(), (host::session::InputState{false, "blocked"}));
    auto notice = f.hosting->snapshot().input_notice;
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->code, "blocked");
    // Two batches were refused, yet there is one row: a continuing block is not recorded again for
    // each batch.
    EXPECT_EQ(f.tips(), std::vector<std::string>{"girdi_engellendi"});
    EXPECT_FALSE(f.stop());
}

TEST(InputWorker, ReleasesThatNeverGoOutAreReportedAndTheEndSaysInputsMayBeHeld) {
    WorkerFixture f;
    f.start();
    f.batch({wire::Key{"ControlLeft", true}});
    f.drain();
    // The limit drops only after the press has gone through, so a key is really down when its
    // release is refused.
    f.backend.accept_limit = 0;
    notify_input_session_end(*f.control, *f.commands);
    f.drain();
    auto notice = f.hosting->snapshot().input_notice;
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->code, "release_failed");
    // True means inputs may still be down on the machine. The count below is 0 all the same,
    // because the record is cleared even when the release never went out.
    EXPECT_TRUE(f.stop());
    EXPECT_EQ(count_held_inputs(), 0u);
}

TEST(InputWorker, InputIsDroppedWhileCaptureFails) {
    WorkerFixture f;
    f.capture_available->store(false);
    f.start();
    f.batch({wire::Key{"KeyA", true}});
    f.drain();
    // The batch is taken from the queue but discarded before injection and tracking, so there is
    // nothing to release at the stop and `stop()` returns false.
    EXPECT_TRUE(f.backend.take_sent().empty());
    EXPECT_EQ(count_held_inputs(), 0u);
    EXPECT_FALSE(f.stop());
}

}  // namespace
}  // namespace ryn::app::hosting
