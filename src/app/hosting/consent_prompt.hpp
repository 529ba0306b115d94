#pragma once
// The consent question put to the local user before the host engine admits a viewer: one at a
// time, named towards the front end by its request key, with the main window brought forward.

#include <memory>
#include <string_view>

#include "app/hosting/hosting.hpp"
#include "host/host_shared.hpp"

namespace ryn::app::hosting {

std::string_view consent_outcome_name(host::ConsentOutcome outcome);

class ConsentPrompt final : public host::ConsentHandler {
public:
    ConsentPrompt(std::shared_ptr<Hosting> hosting, std::uint64_t timeout_secs, std::uint32_t generation,
                  bool file_sharing);

    host::admission::ConsentReceiver request(const host::ConsentQuery& query) override;
    void closed(std::uint64_t request_id, host::ConsentOutcome outcome) override;

private:
    std::shared_ptr<Hosting> hosting_;
    std::uint64_t timeout_secs_;
    std::uint32_t generation_;
    bool file_sharing_;
};

}  // namespace ryn::app::hosting
