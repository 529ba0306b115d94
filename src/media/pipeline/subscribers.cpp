/*
 * Keeps the list of chunk senders and decides, per subscriber, which encoded chunks it gets. New
 * senders arrive through the pending list in the shared state and start unsynced. Fan-out then
 * syncs or unsyncs each one by the outcome of its send, and entries whose receiver is gone stay
 * until they are dropped separately.
 */
#include "media/pipeline/subscribers.hpp"

namespace ryn::media::pipeline {

bool SubscriberList::adopt(CaptureShared& shared) {
    std::vector<source::ChunkSender> taken;
    {
        std::lock_guard lock(shared.pending_mutex);
        // The swap keeps the lock short; closing a surplus sender below runs its notifier, which
        // must not happen under this mutex.
        taken.swap(shared.pending_subscribers);
    }
    bool added = false;
    for (auto& s : taken) {
        if (entries_.size() < source::kMaxSubscribers) {
            entries_.push_back(Subscriber{std::move(s), false});
            added = true;
        } else {
            s.close();
        }
    }
    return added;
}

void SubscriberList::drop_closed() {
    std::erase_if(entries_, [](const Subscriber& s) { return s.sender.is_closed(); });
}

bool SubscriberList::any_has_room() const {
    for (const auto& s : entries_) {
        if (s.sender.has_room()) return true;
    }
    return false;
}

bool SubscriberList::unsynced_has_room() const {
    for (const auto& s : entries_) {
        if (!s.synced && s.sender.has_room()) return true;
    }
    return false;
}

void SubscriberList::mark_all_unsynced() {
    for (auto& s : entries_) s.synced = false;
}

void SubscriberList::fan_out(CaptureShared& shared, const source::EncodedChunk& chunk) {
    for (auto& s : entries_) {
        // An unsynced subscriber could not decode a delta picture, so only a key frame is tried on
        // it.
        if (!chunk.key_frame && !s.synced) continue;
        switch (s.sender.try_send(chunk)) {
            case source::SendOutcome::closed: s.synced = false; break;
            case source::SendOutcome::full:
                // With a full queue even a key frame is lost, so the subscriber waits for the next
                // one; others are unaffected.
                s.synced = false;
                shared.chunks_dropped++;
                break;
            case source::SendOutcome::sent:
                s.synced = true;
                shared.bytes_sent += chunk.size();
                break;
        }
    }
}

void SubscriberList::release() { entries_.clear(); }

}  // namespace ryn::media::pipeline
