#pragma once
// The file service's events on their way to the event thread. They have a channel of their own,
// so that a burst of other host events cannot crowd them out: the service offers each one without
// waiting, and its forwarder waits for room in the event queue. An event that finds the channel
// full is not lost: it is counted with the others of its peer, kind and outcome, and they follow
// as one event carrying their count once the receiver has emptied the channel, so the records
// that sum them count every one.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "files/host/transfer_registry.hpp"

namespace ryn::app::hosting {

// An event and the number of events of its peer, kind and outcome it stands for (itself the last);
// its bytes are theirs together.
struct CountedFileActivity {
    files::host::FileActivity activity;
    std::uint64_t count = 1;
};

class FileEventChannel {
public:
    FileEventChannel(const asio::any_io_executor& executor, std::size_t capacity);

    // Without waiting. False only once the channel is closed (nobody receives any more).
    bool offer(files::host::FileActivity activity);
    // The next event, in the order offered; the counted ones once the channel was empty. Nothing
    // once it is closed and all that was offered has been received.
    asio::awaitable<std::optional<CountedFileActivity>> receive();
    void close();

private:
    using Key = std::tuple<asio::ip::udp::endpoint, files::host::FileActivityKind, bool>;
    asio::experimental::concurrent_channel<void(asio::error_code, files::host::FileActivity)> channel_;
    // Guards the two below, and orders a full channel's count against the receiver's look at an
    // empty one: whatever was counted before it found the channel empty goes out then.
    std::mutex mutex_;
    std::map<Key, CountedFileActivity> counted_;
    std::deque<CountedFileActivity> ready_;
};

}  // namespace ryn::app::hosting
