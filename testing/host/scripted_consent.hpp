#pragma once
// The host user's consent prompt for tests, benchmarks and test programs that run a host.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "host/admission/consent_slot.hpp"
#include "host/host_event.hpp"
#include "host/host_shared.hpp"

namespace ryn::testing {

// The host user's consent prompt, scripted: every request is recorded, and answered at once with
// `auto_answer` when one is set (otherwise it waits for the test to answer through `slot`).
class ScriptedConsent : public host::ConsentHandler {
public:
    explicit ScriptedConsent(std::optional<std::uint8_t> answer = std::nullopt) : auto_answer(answer) {}

    host::admission::PendingConsentSlot slot;
    std::vector<host::ConsentQuery> queries;
    std::vector<std::pair<std::uint64_t, host::ConsentOutcome>> closed_calls;
    std::optional<std::uint8_t> auto_answer;  // answer every request at once
    bool fails = false;                       // the prompt throws, as a fault in the shell's prompt would
    std::chrono::steady_clock::time_point answered_at{};  // when the last request was answered at once

    host::admission::ConsentReceiver request(const host::ConsentQuery& q) override {
        queries.push_back(q);
        if (fails) throw std::runtime_error("onay sorusu gösterilemedi");
        auto rx = slot.open(q.request_id);
        if (auto_answer) {
            answered_at = std::chrono::steady_clock::now();
            slot.answer(q.request_id, *auto_answer);
        }
        return rx;
    }
    void closed(std::uint64_t id, host::ConsentOutcome outcome) override {
        closed_calls.emplace_back(id, outcome);
        slot.clear(id);
    }
};

}  // namespace ryn::testing
