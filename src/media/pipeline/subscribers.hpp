#pragma once
// The capture loop's subscribers and the fan-out of encoded chunks: at most 8, a full channel
// drops the chunk for that subscriber only, and a subscriber that missed a chunk gets nothing
// until the next key frame reaches it.

#include <vector>

#include "media/source/chunk_channel.hpp"
#include "media/pipeline/capture_shared.hpp"

namespace ryn::media::pipeline {

struct Subscriber {
    source::ChunkSender sender;
    bool synced = false;
};

class SubscriberList {
public:
    // Takes the pending list over; returns true when any subscriber was added (a key frame is
    // then needed). Senders beyond the eighth are released, which ends their streams.
    bool adopt(CaptureShared& shared);
    void drop_closed();
    bool any_has_room() const;
    bool unsynced_has_room() const;
    void mark_all_unsynced();
    void fan_out(CaptureShared& shared, const source::EncodedChunk& chunk);
    void release();
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<Subscriber> entries_;
};

}  // namespace ryn::media::pipeline
