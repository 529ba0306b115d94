/*
 * Locks the weak viewer pointer for one call at a time: after the viewer is gone both questions
 * answer false and closing does nothing.
 */
#include "app/commands/viewer_slot.hpp"

namespace ryn::app::commands {

bool ViewerSlot::has_open_connection() {
    auto v = viewer_.lock();
    return v && v->current_session_id().has_value();
}

bool ViewerSlot::connect_attempt_running() {
    auto v = viewer_.lock();
    return v && v->attempt_running();
}

void ViewerSlot::close_active_viewer() {
    if (auto v = viewer_.lock()) viewer::close_active_viewer(*v);
}

}  // namespace ryn::app::commands
