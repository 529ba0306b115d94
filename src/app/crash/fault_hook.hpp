#pragma once
// What happens when the program meets an unexpected fault: held remote input is released, a line
// goes to "cokme.log", the crash marker "cokme-isareti.txt" is created in the data folder (only
// when none exists, so it names the first fault), the fault counter rises and the last fault text
// is kept for the watcher task.
//
// Faults reach it three ways: an exception caught at a thread or task boundary (the program goes
// on; a task nobody awaits hands its exception over through the process-wide task fault handler
// of base), an exception nobody caught (std::terminate, then the previous terminate handler), and
// a fatal signal (SEGV, BUS, ILL, FPE, ABRT), handled on an alternate stack with only
// async-signal-safe calls on descriptors opened beforehand, then the previous action.

#include <cstdint>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/task_fault.hpp"

namespace ryn::app::crash {

inline constexpr const char* kCrashMarkerFile = "cokme-isareti.txt";
inline constexpr std::size_t kFaultTextMaxChars = 300;

// "file:line: payload".
std::string fault_text(std::string_view location, std::string_view payload);
// The payload text of an exception: its what() or the text thrown, else "bilinmeyen panik".
std::string exception_payload(std::exception_ptr error);

// The hook's steps for one fault; returns normally.
void report_fault(std::string_view location, std::string_view payload);

// Installs the terminate handler, the signal handlers (keeping the previous ones) and the handler
// of faults that end a task nobody awaits (`report_task_faults`), and gives the calling thread an
// alternate signal stack. Call once, first thing in main.
void install_fault_handlers();
// Makes this hook the one that takes the exceptions of tasks nobody awaits (part of
// install_fault_handlers; alone for tests that leave the process's signal handling be).
void install_task_fault_handler();
// Recomputes the folders and reopens the crash log after start-up recorded the data folder;
// `create` makes the logs folder and the crash log when missing (install_fault_handlers does not,
// so that a run that only prints the status report leaves no files behind).
void refresh_fault_handler_paths(bool create = true);
// Gives the calling thread its own alternate signal stack (threads the program starts).
void install_alt_signal_stack();

// Runs `body`; an exception is reported as a fault at `where` and swallowed. For thread bodies
// and task boundaries.
void run_guarded(const std::function<void()>& body,
                 base::SourcePlace where = base::SourcePlace::current()) noexcept;

// Runs `body` again after each fault until it returns normally. For the threads that serve an
// event loop: a handler that throws ends only that call of the loop, and the loop can go on, so
// one fault must not take a worker thread away for the rest of the run.
void run_guarded_until_done(const std::function<void()>& body,
                            base::SourcePlace where = base::SourcePlace::current()) noexcept;

}  // namespace ryn::app::crash
