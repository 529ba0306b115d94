#pragma once
// The viewer engine inside a recording application: its own io_context, the scripted host, a
// viewer state whose clock the test moves, and session handles without a connection.

#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "testing/host/scripted_host.hpp"
#include "viewer/session/session.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::testing {

struct AppHarness {
    asio::io_context io;
    FakeViewerHost host{io.get_executor(), identity::DeviceIdentity::generate()};
    viewer::ViewerState state{host};
    std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
    AppHarness() { state.options().clock = [this] { return now; }; }

    // A session handle without a connection: enough for the application tasks.
    std::pair<std::shared_ptr<viewer::session::ViewerSession>, base::WatchSender<viewer::session::ViewerSessionState>>
    session() {
        using viewer::session::ViewerSessionState;
        auto [tx, rx] = base::make_watch<ViewerSessionState>({ViewerSessionState::Kind::open, "ofis"});
        auto [ctx, crx] = base::make_watch<std::optional<viewer::session::CursorPosition>>(std::nullopt);
        auto s = std::make_shared<viewer::session::ViewerSession>(std::move(crx), std::move(rx));
        s->events = std::make_shared<viewer::session::SessionEventChannel>(io.get_executor(), 32);
        return {s, std::move(tx)};
    }
};

}  // namespace ryn::testing
