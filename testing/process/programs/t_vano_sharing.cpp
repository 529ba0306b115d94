// The t-vano program with hosting control replaced by one that always reports a running sharing,
// so that tests can watch the window go to the tray when it is closed.
#include "app/shell/run.hpp"

namespace {

class AlwaysSharing final : public ryn::app::hosting::HostingControl {
public:
    bool running_or_starting() override { return true; }
    void cancel_pending_consent() override {}
    Take take_running_sharing(ryn::app::hosting::RunningSharing&, std::function<void()>&) override { return Take::None; }
    void stop_sharing_from_tray() override {}
    void start_sharing(std::function<void(std::optional<ryn::wire::CommandError>)> done) override { done(std::nullopt); }
};

}  // namespace

int main(int argc, char** argv) {
    ryn::app::shell::RunOptions options;
    options.wire_state = [](ryn::app::shell::AppState& state) { state.hosting = std::make_shared<AlwaysSharing>(); };
    return ryn::app::shell::run(argc, argv, std::move(options));
}
