#pragma once
// What both ends do with the session's QUIC connection for file exchanges: open a stream for one
// exchange under a 10 s deadline, send a header-only answer, and run blocking file-system work
// on the blocking pool.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/blocking_work.hpp"
#include "files/received_file.hpp"
#include "files/stream_io.hpp"
#include "net/quic/connection.hpp"

namespace ryn::files {

// Runs blocking work off the runtime's threads and resumes when it is done (the application's
// own runner, where it offers one instead of an executor).
using BlockingRunner = std::function<asio::awaitable<void>(std::function<void()>)>;

// What the file tasks of one side share: the blocking pool (an executor, or the application's
// runner), the clock of their deadlines, the free-space probe of received files and the calls
// that write and flush them (none: the system's own).
struct FileServices {
    asio::any_io_executor blocking;
    std::shared_ptr<TaskClock> clock;
    FreeSpaceProbe free_space = statvfs_free_space;
    BlockingRunner runner;
    std::shared_ptr<const DiskCalls> disk = nullptr;
};

// Runs `work()` on the blocking pool and resumes here; none when the job threw or the pool could
// not run it.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(asio::any_io_executor blocking, F work) {
    using R = std::invoke_result_t<F&>;
    try {
        // Named first: g++ 12 destroys a coroutine built inside the co_await expression twice.
        auto on_pool = base::run_blocking(std::move(blocking), std::move(work));
        co_return std::optional<R>(co_await std::move(on_pool));
    } catch (...) {
        co_return std::optional<R>{};
    }
}

// The same through the side's services: their runner when they have one, else their executor.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(const FileServices& services, F work) {
    using R = std::invoke_result_t<F&>;
    if (!services.runner) {
        auto on_pool = run_blocking(services.blocking, std::move(work));
        co_return co_await std::move(on_pool);
    }
    auto result = std::make_shared<std::optional<R>>();
    auto shared = std::make_shared<F>(std::move(work));
    std::function<void()> job = [result, shared]() {
        try {
            result->emplace((*shared)());
        } catch (...) {
        }
    };
    try {
        auto ran = services.runner(std::move(job));
        co_await std::move(ran);
    } catch (...) {
        co_return std::optional<R>{};
    }
    co_return std::move(*result);
}

// A bidirectional stream opened within 10 s, or none.
asio::awaitable<std::optional<net::quic::BiStream>> open_file_stream(net::quic::Connection& conn, TaskClock& clock);

// Opens a stream, writes one header frame and finishes it (resets it with code 1 when the write
// fails). Never reports anything: an answer that cannot be sent is dropped.
asio::awaitable<void> send_header_only_stream(net::quic::ConnectionPtr conn, StreamHeader header, std::shared_ptr<TaskClock> clock);

}  // namespace ryn::files
