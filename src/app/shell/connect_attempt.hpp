#pragma once
// Whether the viewer is making a connection right now. The viewer slot of the shell state answers
// it when the viewer side is wired in; a slot that does not is taken to have no attempt running.

namespace ryn::app::shell {

class ConnectAttemptProbe {
public:
    virtual ~ConnectAttemptProbe() = default;
    // A connect attempt is under way (one waiting for the host user's consent included).
    virtual bool connect_attempt_running() = 0;
};

}  // namespace ryn::app::shell
