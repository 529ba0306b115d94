#pragma once
// Where the exception of a task that nobody awaits goes. Such a task has no caller to throw to, so
// whatever completes it hands the exception to one process-wide handler instead of dropping it.
// The application installs its fault hook there first thing (held input released, crash row,
// marker, notice); until then, and in programs that have no hook, the fault is written to the
// standard error. Every task started without an awaiting caller ends in `report_task_faults()`
// (or a completion that calls `report_task_fault`), never in `asio::detached`.

#include <exception>
#include <source_location>

namespace ryn::base {

// Where a task was started. clang 14 with this standard library has no std::source_location (it
// lacks the builtin behind it), and the sanitizer and fuzz trees are built with it: there the
// older builtins give the file and line of the call that took the default argument.
#if defined(__cpp_lib_source_location)
using SourcePlace = std::source_location;
#else
class SourcePlace {
public:
    static constexpr SourcePlace current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept {
        SourcePlace p;
        p.file_ = file;
        p.line_ = line;
        return p;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr unsigned line() const noexcept { return line_; }

private:
    const char* file_ = "?";
    unsigned line_ = 0;
};
#endif

using TaskFaultHandler = void (*)(std::exception_ptr error, SourcePlace where) noexcept;

// Installs `handler` (nullptr: the standard error again); returns the one it replaces. Safe from
// any thread.
TaskFaultHandler set_task_fault_handler(TaskFaultHandler handler) noexcept;

// Hands `error` (when set) to the handler, naming `where` the task was started. A task ended by
// its cancellation (the wait that was cut short throws `operation_aborted`) ended as it was asked
// to and is not reported.
void report_task_fault(std::exception_ptr error, SourcePlace where) noexcept;

// The completion of a task that nobody awaits (the handler given to co_spawn): an exception the
// task ended with is reported at the place that started it, and the program goes on.
class ReportTaskFault {
public:
    explicit ReportTaskFault(SourcePlace where) : where_(where) {}
    template <class... Results>
    void operator()(std::exception_ptr error, Results&&...) const noexcept {
        if (error) report_task_fault(error, where_);
    }

private:
    SourcePlace where_;
};

inline ReportTaskFault report_task_faults(SourcePlace where = SourcePlace::current()) {
    return ReportTaskFault(where);
}

}  // namespace ryn::base
