/*
 * Puts the host engine's consent question to the local user and returns the receiver on which the
 * answer arrives. A request first claims the single open question in the hosting object, then
 * fills the shared state, emits the event, publishes and brings the window forward; closing undoes
 * the claim and tells the front end. Both directions name the question by a key made from the
 * generation and the request id, so the two must be built alike.
 */
#include "app/hosting/consent_prompt.hpp"

namespace ryn::app::hosting {

std::string_view consent_outcome_name(host::ConsentOutcome outcome) {
    switch (outcome) {
    case host::ConsentOutcome::approved: return "approved";
    case host::ConsentOutcome::denied: return "denied";
    case host::ConsentOutcome::timeout: return "timeout";
    case host::ConsentOutcome::viewer_left: return "viewer_left";
    case host::ConsentOutcome::host_stopped: return "host_stopped";
    }
    return "denied";
}

ConsentPrompt::ConsentPrompt(std::shared_ptr<Hosting> hosting, std::uint64_t timeout_secs, std::uint32_t generation,
                             bool file_sharing)
    : hosting_(std::move(hosting)), timeout_secs_(timeout_secs), generation_(generation), file_sharing_(file_sharing) {}

host::admission::ConsentReceiver ConsentPrompt::request(const host::ConsentQuery& query) {
    auto receiver = hosting_->open_consent(query.request_id);
    if (!receiver) {
        // Another question is still waiting: the user sees only the first one.
        auto refused = host::admission::make_consent_channel();
        // The answer is sent before the receiver is handed back, so the engine gets its reply
        // without the user being asked.
        refused.sender.send(1);
        return std::move(refused.receiver);
    }
    // The question may have been closed since it was opened; then no prompt is shown and the
    // caller just gets its receiver.
    if (!hosting_->consent_still_open(query.request_id)) return std::move(*receiver);

    bool known = false;
    {
        // The settings lock covers only this lookup and is released before the state, the front
        // end and the window are touched.
        std::lock_guard lock(hosting_->settings().mutex());
        known = viewer_is_known(hosting_->settings().settings(), query.peer.fingerprint);
    }
    ConsentRequest request;
    request.request_id = request_key(generation_, query.request_id);
    request.device_id = query.peer.device_id;
    request.fingerprint_display = query.peer.fingerprint_display;
    request.fingerprint_hex = query.peer.fingerprint_hex;
    request.addr = query.remote;
    request.viewer_name = query.viewer_name;
    request.known = known;
    request.via_relay = query.relayed;
    request.file_sharing = file_sharing_;
    request.timeout_secs = timeout_secs_;
    // Stored before the event goes out, so whoever reacts to the event by reading the state
    // already finds the request there.
    hosting_->with_state([&](HostingState& s) { s.pending_consent = request; });
    hosting_->desktop().emit("ryn://consent-request", write_consent_request_json(request));
    hosting_->publish();
    hosting_->desktop().bring_forward_for_consent(known);
    return std::move(*receiver);
}

void ConsentPrompt::closed(std::uint64_t request_id, host::ConsentOutcome outcome) {
    hosting_->drop_consent(request_id);
    const std::uint64_t key = request_key(generation_, request_id);
    hosting_->clear_pending_consent(key);
    hosting_->emit_consent_closed(key, consent_outcome_name(outcome));
}

}  // namespace ryn::app::hosting
