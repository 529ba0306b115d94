#pragma once
// Takes the place of the program's fault hook for task faults while it lives, and keeps what
// reached it: the exception's text and the place that started the task.

#include <algorithm>
#include <exception>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/task_fault.hpp"

namespace ryn::testing {

class TaskFaultRecorder {
public:
    struct Fault {
        std::string what;
        std::string file;
        unsigned line = 0;
    };

    TaskFaultRecorder() {
        std::lock_guard lock(mutex());
        faults().clear();
        previous_ = base::set_task_fault_handler(&record);
    }
    ~TaskFaultRecorder() { base::set_task_fault_handler(previous_); }
    TaskFaultRecorder(const TaskFaultRecorder&) = delete;
    TaskFaultRecorder& operator=(const TaskFaultRecorder&) = delete;

    std::vector<Fault> seen() const {
        std::lock_guard lock(mutex());
        return faults();
    }
    // Whether a fault whose text holds `part` arrived.
    bool saw(const std::string& part) const {
        auto all = seen();
        return std::any_of(all.begin(), all.end(), [&](const Fault& f) { return f.what.find(part) != std::string::npos; });
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Fault>& faults() {
        static std::vector<Fault> f;
        return f;
    }
    static void record(std::exception_ptr error, base::SourcePlace where) noexcept {
        Fault f;
        f.file = where.file_name();
        f.line = static_cast<unsigned>(where.line());
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            f.what = e.what();
        } catch (...) {
            f.what = "?";
        }
        std::lock_guard lock(mutex());
        faults().push_back(std::move(f));
    }

    base::TaskFaultHandler previous_ = nullptr;
};

}  // namespace ryn::testing
