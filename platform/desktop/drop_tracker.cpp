#include "platform/desktop/drop_tracker.hpp"

namespace ryn::platform::desktop {

DropTracker::Drag& DropTracker::current(const void* key) {
    if (!drag_ || drag_->key != key || drag_->dropped) {
        drag_ = Drag{};
        drag_->key = key;
        drag_->serial = ++serials_;
    }
    return *drag_;
}

void DropTracker::motion(const void* drag) {
    // A motion after a drop belongs to a new drag, whatever its address.
    current(drag);
}

std::uint64_t DropTracker::left(const void* drag) {
    if (!drag_ || drag_->key != drag || drag_->dropped) return 0;
    return drag_->serial;
}

void DropTracker::settled(std::uint64_t token) {
    if (drag_ && drag_->serial == token && !drag_->dropped) drag_.reset();
}

std::optional<FileDrop> DropTracker::dropped(const void* drag, int x, int y) {
    Drag& d = current(drag);
    d.dropped = true;
    d.x = x;
    d.y = y;
    return complete();
}

std::optional<FileDrop> DropTracker::data(const void* drag, std::vector<std::string> paths) {
    // Data is asked for by a drag under way, at its motion or at its drop, and may come after the
    // drop: it then completes that drop. Data for a drag that is over (it left, or its drop was
    // completed) is late and begins nothing: a later drag may get the same address.
    if (!drag_ || drag_->key != drag) return std::nullopt;
    drag_->paths = std::move(paths);
    return complete();
}

std::optional<FileDrop> DropTracker::complete() {
    if (!drag_ || !drag_->dropped || !drag_->paths) return std::nullopt;
    FileDrop drop{std::move(*drag_->paths), drag_->x, drag_->y};
    drag_.reset();
    if (drop.paths.empty()) return std::nullopt;
    return drop;
}

}  // namespace ryn::platform::desktop
