#include "base/task_fault.hpp"

#include <asio/error.hpp>
#include <asio/experimental/channel_error.hpp>

#include <atomic>
#include <cstdio>
#include <system_error>

namespace ryn::base {

namespace {

std::atomic<TaskFaultHandler> g_handler{nullptr};

void print_fault(std::exception_ptr error, SourcePlace where) noexcept {
    const char* what = "bilinmeyen panik";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "görev hatası @ %s:%u: %s\n", where.file_name(), static_cast<unsigned>(where.line()), what);
}

// A task stopped through its cancellation slot (or a channel it waited on being cancelled) ends
// with the error of the wait that was cut short: it ended as it was asked to, which is no fault.
bool ended_by_cancellation(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        return e.code() == asio::error::operation_aborted || e.code() == asio::experimental::error::channel_cancelled;
    } catch (...) {
        return false;
    }
}

}  // namespace

TaskFaultHandler set_task_fault_handler(TaskFaultHandler handler) noexcept { return g_handler.exchange(handler); }

void report_task_fault(std::exception_ptr error, SourcePlace where) noexcept {
    if (!error || ended_by_cancellation(error)) return;
    TaskFaultHandler handler = g_handler.load();
    if (handler != nullptr)
        handler(error, where);
    else
        print_fault(error, where);
}

}  // namespace ryn::base
