// Which endings of a task nobody awaits reach the fault hook: every exception but the one a wait
// throws when the task is cancelled. A system error is a fault like any other; only the codes of
// a cut-short wait mean the task ended as it was asked to.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "base/task_fault.hpp"
#include "testing/task_fault_recorder.hpp"

namespace ryn::base {
namespace {

TEST(TaskFault, ASystemErrorReachesTheHookAndOnlyACancelledWaitDoesNot) {
    struct Case {
        const char* name;
        std::function<void()> end;  // how the task ends
        bool reported;
    };
    const Case cases[] = {
        {"a refused connection (generic code)",
         [] { throw std::system_error(std::make_error_code(std::errc::connection_refused)); }, true},
        {"a refused connection (the socket's code)",
         [] { throw std::system_error(asio::error::connection_refused); }, true},
        {"a broken pipe", [] { throw std::system_error(asio::error::broken_pipe); }, true},
        {"a file that is not there",
         [] { throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory)); }, true},
        {"another exception", [] { throw std::runtime_error("görev düştü"); }, true},
        {"a cancelled wait", [] { throw std::system_error(asio::error::operation_aborted); }, false},
        {"a cancelled channel",
         [] { throw std::system_error(asio::experimental::error::channel_cancelled); }, false},
        {"no exception", [] {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ryn::testing::TaskFaultRecorder faults;
        asio::io_context io;
        auto end = c.end;
        asio::co_spawn(io, [end]() -> asio::awaitable<void> {
            end();
            co_return;
        }, report_task_faults());
        io.run();
        EXPECT_EQ(faults.seen().size(), c.reported ? 1u : 0u);
    }
}

}  // namespace
}  // namespace ryn::base
