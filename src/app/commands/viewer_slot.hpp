#pragma once
// The shell's view of the viewer: whether a connection is open or being made, and closing it in
// the exit sequence.

#include <memory>

#include "app/shell/app_state.hpp"
#include "app/shell/connect_attempt.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::app::commands {

class ViewerSlot final : public shell::ViewerConnectionSlot, public shell::ConnectAttemptProbe {
public:
    explicit ViewerSlot(std::weak_ptr<viewer::ViewerState> viewer) : viewer_(std::move(viewer)) {}
    bool has_open_connection() override;
    bool connect_attempt_running() override;
    void close_active_viewer() override;

private:
    std::weak_ptr<viewer::ViewerState> viewer_;
};

}  // namespace ryn::app::commands
