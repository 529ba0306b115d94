#include "base/blocking_work.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <mutex>
#include <system_error>
#include <thread>

#include "base/race.hpp"

namespace ryn::base {

asio::awaitable<bool> run_blocking_for(std::function<void()> work, std::chrono::milliseconds limit,
                                       JobRunner runner) {
    using Done = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    // The channel belongs to the runtime and must go with it, never on the job's thread: a job
    // that outlives its wait (or the runtime) finds the slot emptied and only drops the link.
    struct Link {
        std::mutex mutex;
        std::shared_ptr<Done> done;
    };
    auto link = std::make_shared<Link>();
    link->done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
    std::shared_ptr<Done> done = link->done;
    struct Unlink {
        Link& link;
        ~Unlink() {
            std::lock_guard lock(link.mutex);
            link.done.reset();
        }
    } unlink{*link};
    auto job = [work = std::move(work), link]() {
        try {
            work();
        } catch (...) {
        }
        std::lock_guard lock(link->mutex);
        if (link->done) link->done->try_send(asio::error_code{}, true);
    };
    if (runner) {
        runner(std::move(job));
    } else {
        // A thread of its own: a job that never returns must not hold up a pool others wait on.
        try {
            std::thread(std::move(job)).detach();
        } catch (const std::system_error&) {
            co_return false;
        }
    }
    auto race = [done, limit]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto finished = done->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        auto expired = timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        auto outcome = co_await (std::move(finished) || std::move(expired));
        co_return outcome.index() == 0;
    };
    co_return co_await race_on_strand<bool>(std::move(race));
}

}  // namespace ryn::base
