/*
 * Coroutines that carry values from a sharing run's sources into the one queue its event thread
 * reads. Each loop takes a value, wraps it as a HostingEvent and awaits the offer before taking
 * the next, which keeps one source's values in order. Queue-like sources are awaited directly, the
 * registration watch is followed by version number, and the capture state is polled on a timer. A
 * failed offer or a closed source ends the loop.
 */
#include "app/hosting/watch_tasks.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/bounded_queue.hpp"

namespace ryn::app::hosting {

asio::awaitable<void> forward_host_events(std::shared_ptr<host::HostEventChannel> source,
                                          std::shared_ptr<HostingEventQueue> target) {
    for (;;) {
        auto [ec, event] = co_await source->channel().async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        // as_tuple hands a closed or cancelled channel back as an error code, so the task ends
        // quietly instead of throwing.
        if (ec) co_return;
        auto offering = base::offer(*target, HostingEvent{std::move(event)});
        if (!co_await std::move(offering)) co_return;
    }
}

files::host::FileActivitySink file_event_sink(std::weak_ptr<FileEventChannel> channel) {
    // The sink holds the channel only weakly, so a file service that keeps the sink does not keep
    // the channel alive; once the channel is gone the sink returns false.
    return [channel = std::move(channel)](files::host::FileActivity activity) {
        auto open = channel.lock();
        return open && open->offer(std::move(activity));
    };
}

asio::awaitable<void> forward_file_events(std::shared_ptr<FileEventChannel> source,
                                          std::shared_ptr<HostingEventQueue> target) {
    for (;;) {
        auto next = co_await source->receive();
        if (!next) co_return;
        host::HostEvent event{host::event::FileActivity{std::move(next->activity), next->count}, 0};
        auto offering = base::offer(*target, HostingEvent{std::move(event)});
        if (!co_await std::move(offering)) co_return;
    }
}

asio::awaitable<void> forward_capture_status(base::WatchReceiver<media::source::CaptureState> source,
                                             std::shared_ptr<HostingEventQueue> target, std::chrono::milliseconds poll) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool first = true;
    for (;;) {
        // A zero timeout only looks and does not block the executor's thread; first lets the
        // starting state through even when nothing has changed yet.
        if (source.wait_changed(std::chrono::nanoseconds(0)) || first) {
            first = false;
            // The state is copied before the offer because the offer can suspend, and the source
            // may change meanwhile.
            media::source::CaptureState copy = source.borrow();
            auto offering = base::offer(*target, HostingEvent{std::move(copy)});
            if (!co_await std::move(offering)) co_return;
        }
        timer.expires_after(poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> forward_registration_status(std::shared_ptr<rendezvous::RegistrationWatch> source,
                                                  std::shared_ptr<HostingEventQueue> target) {
    for (;;) {
        // Value and version are read together, so a change made while the offer waits is still
        // newer than this version and changed_since reports it.
        auto [value, version] = source->get_versioned();
        auto offering = base::offer(*target, HostingEvent{std::move(value)});
        if (!co_await std::move(offering)) co_return;
        auto change = source->changed_since(version);
        if (!co_await std::move(change)) co_return;
    }
}

}  // namespace ryn::app::hosting
