#include "platform/desktop/drop_tracker.hpp"

namespace ryn::platform::desktop {

DropTracker::Drag& DropTracker::current(const void* key, bool allow_dropped) {
    if (!drag_ || drag_->key != key || (drag_->dropped && !allow_dropped)) {
        drag_ = Drag{};
        drag_->key = key;
        drag_->serial = ++serials_;
    }
    return *drag_;
}

void DropTracker::motion(const void* drag) {
    // A motion after a drop belongs to a new drag, whatever its address.
    current(drag, false);
}

std::uint64_t DropTracker::left(const void* drag) {
    if (!drag_ || drag_->key != drag || drag_->dropped) return 0;
    return drag_->serial;
}

void DropTracker::settled(std::uint64_t token) {
    if (drag_ && drag_->serial == token && !drag_->dropped) drag_.reset();
}

std::optional<FileDrop> DropTracker::dropped(const void* drag, int x, int y) {
    Drag& d = current(drag, false);
    d.dropped = true;
    d.x = x;
    d.y = y;
    return complete();
}

std::optional<FileDrop> DropTracker::data(const void* drag, std::vector<std::string> paths) {
    // Data asked for at the drop may come after it: it then completes that drop.
    Drag& d = current(drag, true);
    d.paths = std::move(paths);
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
