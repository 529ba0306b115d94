#include "host/input/input_worker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "host/input/held_inputs.hpp"
#include "testing/host/fake_input_backend.hpp"

namespace ryn::host::input {
namespace {

using platform::input::ActionKind;

struct WorkerFixture {
    WorkerFixture() {
        clear_held_inputs();
        set_held_input_backend(&backend);
        status = host::session::InputStatusWatch::create({});
        block = std::make_shared<InputBlockState>(status);
    }
    ~WorkerFixture() {
        if (thread.joinable()) thread.join();
        set_held_input_backend(nullptr);
        clear_held_inputs();
    }
    void start() {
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
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool idle() { return commands->size() == 0; }
    std::vector<std::string> tips() {
        std::lock_guard lock(log_mutex);
        return audit_rows;
    }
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
    f.backend.accept_limit = 0;
    f.start();
    f.batch({wire::MouseMove{0.5, 0.5}});
    f.batch({wire::MouseMove{0.6, 0.5}});
    f.drain();
    EXPECT_EQ(f.status->get(), (host::session::InputState{false, "blocked"}));
    auto notice = f.shown();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->code, "blocked");
    EXPECT_EQ(f.tips(), std::vector<std::string>{"girdi_engellendi"});
    EXPECT_FALSE(f.stop());
}

TEST(InputWorker, ReleasesThatNeverGoOutAreReportedAndTheEndSaysInputsMayBeHeld) {
    WorkerFixture f;
    f.start();
    f.batch({wire::Key{"ControlLeft", true}});
    f.drain();
    f.backend.accept_limit = 0;
    notify_input_session_end(*f.control, *f.commands);
    f.drain();
    auto notice = f.shown();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->code, "release_failed");
    EXPECT_TRUE(f.stop());
    EXPECT_EQ(count_held_inputs(), 0u);
}

TEST(InputWorker, InputIsDroppedWhileCaptureFails) {
    WorkerFixture f;
    f.capture_available->store(false);
    f.start();
    f.batch({wire::Key{"KeyA", true}});
    f.drain();
    EXPECT_TRUE(f.backend.take_sent().empty());
    EXPECT_EQ(count_held_inputs(), 0u);
    EXPECT_FALSE(f.stop());
}

}  // namespace
}  // namespace ryn::host::input
