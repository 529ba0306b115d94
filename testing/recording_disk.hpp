#pragma once
// Disk calls that do the system's own work, record every flush (of a file, with the name it had
// then, or of its folder) and rename in the order they came, and every write that went past the
// page cache, and fail on request: a direct write once a number of them went through (as a device
// with larger blocks than ours refuses them), the flush of a file, the flush of a folder.
// Safe to use from the blocking pool's threads.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/disk_calls.hpp"

namespace ryn::testing {

class RecordingDisk {
public:
    struct Flush {
        bool folder = false;
        std::string path;  // as the kernel names the flushed file or folder at that moment
    };

    // Direct writes that go through before each further one fails with EINVAL.
    void refuse_direct_writes_after(std::size_t n) {
        std::lock_guard lock(state_->mutex);
        state_->direct_allowed = n;
    }
    // The flush of the file (or of its folder) fails with `error`; 0: it works again.
    void fail_file_flush(int error) {
        std::lock_guard lock(state_->mutex);
        state_->file_flush_error = error;
    }
    void fail_folder_flush(int error) {
        std::lock_guard lock(state_->mutex);
        state_->folder_flush_error = error;
    }

    // Every flush and rename so far, oldest first: "flush <file>", "flush folder <folder>",
    // "rename <from> -> <to>" (paths as they were handed to the rename).
    std::vector<std::string> steps() const {
        std::lock_guard lock(state_->mutex);
        return state_->steps;
    }
    std::vector<Flush> flushes() const {
        std::lock_guard lock(state_->mutex);
        return state_->flushes;
    }
    std::size_t direct_writes() const {
        std::lock_guard lock(state_->mutex);
        return state_->direct_writes;
    }
    std::size_t refused_direct_writes() const {
        std::lock_guard lock(state_->mutex);
        return state_->refused;
    }

    // The calls to give a part file, the file services or a durable write; they share this
    // object's record.
    std::shared_ptr<const base::DiskCalls> calls() const {
        auto calls = std::make_shared<base::DiskCalls>();
        calls->write = [state = state_](int fd, const void* bytes, std::size_t n) -> ssize_t {
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags >= 0 && (flags & O_DIRECT) != 0) {
                std::lock_guard lock(state->mutex);
                if (state->direct_writes >= state->direct_allowed) {
                    ++state->refused;
                    errno = EINVAL;
                    return -1;
                }
                ++state->direct_writes;
            }
            return ::write(fd, bytes, n);
        };
        calls->fsync = [state = state_](int fd) {
            struct stat st {};
            const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
            int error = 0;
            {
                std::lock_guard lock(state->mutex);
                state->flushes.push_back(Flush{folder, path_of(fd)});
                state->steps.push_back((folder ? "flush folder " : "flush ") + state->flushes.back().path);
                error = folder ? state->folder_flush_error : state->file_flush_error;
            }
            if (error != 0) {
                errno = error;
                return -1;
            }
            return ::fsync(fd);
        };
        calls->rename = [state = state_](int from_folder, const char* from, int to_folder, const char* to, unsigned flags) {
            {
                std::lock_guard lock(state->mutex);
                state->steps.push_back(std::string("rename ") + from + " -> " + to);
            }
            return ::renameat2(from_folder, from, to_folder, to, flags);
        };
        return calls;
    }

    // The name the kernel gives an open file or folder now.
    static std::string path_of(int fd) {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        std::string buf(PATH_MAX, '\0');
        const auto n = ::readlink(link, buf.data(), buf.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::size_t direct_allowed = std::numeric_limits<std::size_t>::max();
        std::size_t direct_writes = 0;
        std::size_t refused = 0;
        int file_flush_error = 0;
        int folder_flush_error = 0;
        std::vector<Flush> flushes;
        std::vector<std::string> steps;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ryn::testing
