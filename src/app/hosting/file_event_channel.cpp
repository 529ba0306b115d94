/*
 * Carries file events from the service to one receiving coroutine without making the service wait.
 * An offer goes into the bounded channel or, when that is full, into a per-key count; the receiver
 * turns the counts into ready events once it has drained the channel. With room for two, offers A,
 * B, C, D, where C and D share a key, arrive as A, B and one event of count 2.
 */
#include "app/hosting/file_event_channel.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace ryn::app::hosting {

FileEventChannel::FileEventChannel(const asio::any_io_executor& executor, std::size_t capacity) : channel_(executor, capacity) {}

bool FileEventChannel::offer(files::host::FileActivity activity) {
    std::lock_guard lock(mutex_);
    if (!channel_.is_open()) return false;
    // The activity is passed as a copy, because it is still needed for the count when the channel
    // is full.
    if (channel_.try_send(asio::error_code{}, activity)) return true;
    auto [it, fresh] = counted_.try_emplace(Key{activity.peer, activity.kind, activity.ok}, CountedFileActivity{{}, 0});
    activity.bytes += it->second.activity.bytes;  // (saturation is out of reach: a count of whole transfers)
    ++it->second.count;
    it->second.activity = std::move(activity);
    return true;
}

asio::awaitable<std::optional<CountedFileActivity>> FileEventChannel::receive() {
    auto take_ready = [this]() -> std::optional<CountedFileActivity> {
        if (ready_.empty()) return std::nullopt;
        CountedFileActivity next = std::move(ready_.front());
        ready_.pop_front();
        return next;
    };
    auto move_counted = [this] {
        for (auto& [key, counted] : counted_) ready_.push_back(std::move(counted));
        counted_.clear();
    };
    {
        // The lock ends with this block, before the wait below; held across it, it would block
        // every offer.
        std::lock_guard lock(mutex_);
        if (auto next = take_ready()) co_return next;
    }
    auto [ec, activity] = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    // An error here means that no buffered event is left. The remaining counts are moved out, and
    // later calls drain them one by one through the check at the top until nothing is returned.
    if (ec) {
        move_counted();
        co_return take_ready();
    }
    // Offers take the same mutex, so none can slip in between this look at the channel and the
    // move of the counts.
    if (!channel_.ready()) move_counted();
    co_return CountedFileActivity{std::move(activity), 1};
}

void FileEventChannel::close() {
    std::lock_guard lock(mutex_);
    channel_.close();
}

}  // namespace ryn::app::hosting
