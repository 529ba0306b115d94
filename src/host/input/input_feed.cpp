/*
 * Moves batches one at a time from the sink to the worker's queue, reading the next only after the
 * last was accepted, which keeps their order.
 */
#include "host/input/input_feed.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "base/bounded_queue.hpp"

namespace ryn::host::input {

asio::awaitable<void> feed_input_batches(std::shared_ptr<host::session::InputSink> source,
                                         std::shared_ptr<InputCommandQueue> target) {
    for (;;) {
        auto [ec, batch] = co_await source->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        // With as_tuple a closed sink arrives as an error code, not an exception.
        if (ec) co_return;
        auto offering = base::offer(*target, InputCommand{std::move(batch)});
        if (!co_await std::move(offering)) co_return;
    }
}

}  // namespace ryn::host::input
