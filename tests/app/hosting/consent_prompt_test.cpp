/*
 * Drives the consent question from both ends: ConsentPrompt::request plays the engine that asks,
 * and Hosting::consent_respond plays the user who answers. A fake desktop records the events shown
 * to the user, and the receiver from request yields the decision, 0 for approval and 1 for
 * refusal. Prompt and Hosting share one pending question, named by a key made of the run's
 * generation and the engine's number. An answer counts only while that question is open and its
 * key matches.
 */
#include "app/hosting/consent_prompt.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/host/fake_hosting_desktop.hpp"
#include "testing/run_coro.hpp"

namespace ryn::app::hosting {
namespace {

using Json = nlohmann::json;

struct ConsentFixture {
    ConsentFixture() {
        settings = std::make_shared<settings::SettingsStore>(settings::Settings{}, "/nonexistent", nullptr, false);
        audit = std::make_shared<audit::AuditLog>(std::move(*audit::open_memory_audit_db(true)), true);
        desktop = std::make_shared<ryn::testing::FakeHostingDesktop>();
        // The address source returns an empty list, so the tests do not depend on the machine's
        // network.
        hosting = std::make_shared<Hosting>(HostingDeps{settings, audit, {}, desktop, [] {
                                                            return std::vector<rendezvous::LocalAddress>{};
                                                        }});
        // Hosting must hold the same generation as the prompt made next, or the keys of its
        // questions would belong to another run.
        hosting->with_state([](HostingState& s) { s.generation = kGeneration; });
        // The 60 and the true come back in the event as timeout_secs and file_sharing.
        prompt = std::make_shared<ConsentPrompt>(hosting, 60, kGeneration, true);
    }
    // The fingerprint is one byte repeated, so equal fill values mean the same device and
    // different ones mean different devices.
    host::ConsentQuery query(std::uint64_t number, std::uint8_t fill = 0xAB) {
        identity::Fingerprint fp{};
        fp.fill(fill);
        return host::ConsentQuery{identity::PeerIdentity::from_fingerprint(fp),
                                  host::admission::SocketAddress(asio::ip::make_address("127.0.0.1"), 40000), std::string("Ayşe"),
                                  number, false};
    }
    // Runs the receiver on a loop of its own until it ends. An empty result means the question
    // closed with no decision.
    std::optional<std::uint8_t> decision(host::admission::ConsentReceiver& r) {
        asio::io_context io;
        return ryn::testing::run_until_done(io, r.receive());
    }
    static constexpr std::uint32_t kGeneration = 0x123456;  // only the low 20 bits name the run
    std::shared_ptr<settings::SettingsStore> settings;
    std::shared_ptr<audit::AuditLog> audit;
    std::shared_ptr<ryn::testing::FakeHostingDesktop> desktop;
    std::shared_ptr<Hosting> hosting;
    std::shared_ptr<ConsentPrompt> prompt;
};

// 0x23456 is kGeneration without its top digit, the low 20 bits. Shifted by 32 it gives keys of at
// most 52 bits, which a JavaScript number holds exactly.
constexpr std::uint64_t key_of(std::uint64_t number) { return (std::uint64_t{0x23456} << 32) | number; }

TEST(ConsentPrompt, AQuestionIsShownAnsweredOnceAndThenGone) {
    ConsentFixture f;
    {
        std::lock_guard lock(f.settings->mutex());
        // 0xaa differs from the viewer's 0xAB by one bit in each byte, so a loose comparison would
        // wrongly report the viewer as known.
        identity::Fingerprint other;
        other.fill(0xaa);
        f.settings->settings().seen_viewers.push_back(other /* not this viewer */);
    }
    auto receiver = f.prompt->request(f.query(7));
    const auto requests = f.desktop->payloads("ryn://consent-request");
    ASSERT_EQ(requests.size(), 1u);
    // Compared as raw text, because parsing would hide the field order and how the large key is
    // written.
    EXPECT_EQ(requests[0].rfind("{\"request_id\":" + std::to_string(key_of(7)) + ",\"device_id\":", 0), 0u);
    const Json r = Json::parse(requests[0]);
    EXPECT_EQ(r["addr"], "127.0.0.1:40000");
    EXPECT_EQ(r["viewer_name"], "Ayşe");
    EXPECT_EQ(r["known"], false);
    EXPECT_EQ(r["file_sharing"], true);
    EXPECT_EQ(r["timeout_secs"], 60);
    EXPECT_EQ(f.desktop->brought_forward, std::vector<bool>{false});
    EXPECT_EQ(f.hosting->snapshot().pending_consent->request_id, key_of(7));

    // A second viewer while the first waits is refused at once and never shown.
    auto second = f.prompt->request(f.query(8));
    EXPECT_EQ(f.decision(second), std::optional<std::uint8_t>(1));
    EXPECT_EQ(f.desktop->payloads("ryn://consent-request").size(), 1u);

    // Answers of another run, with no engine number, or for another question are refused.
    EXPECT_FALSE(f.hosting->consent_respond((std::uint64_t{0x23457} << 32) | 7, true));
    EXPECT_FALSE(f.hosting->consent_respond(key_of(0), true));
    EXPECT_FALSE(f.hosting->consent_respond(key_of(8), true));
    // Succeeds only because the three refused answers above left the question open.
    EXPECT_TRUE(f.hosting->consent_respond(key_of(7), true));
    EXPECT_EQ(f.decision(receiver), std::optional<std::uint8_t>(0));
    // An approval leaves its key in the state. A denial or a timeout leaves none, as the tests
    // below check.
    EXPECT_EQ(f.hosting->with_state([](HostingState& s) { return s.consent_key; }), key_of(7));
    EXPECT_FALSE(f.hosting->snapshot().pending_consent);
    // The same answer again, or the opposite one, reaches nobody.
    EXPECT_FALSE(f.hosting->consent_respond(key_of(7), true));
    EXPECT_FALSE(f.hosting->consent_respond(key_of(7), false));
}

TEST(ConsentPrompt, AKnownDeviceIsBroughtForwardAndADenialIsDelivered) {
    ConsentFixture f;
    auto q = f.query(3);
    {
        std::lock_guard lock(f.settings->mutex());
        // A rule for the device does not answer the question here: it is still asked, and the rule
        // shows in the true recorded by the desktop.
        f.settings->settings().allowed_devices.push_back(settings::DeviceRule{q.peer.fingerprint, std::nullopt});
    }
    auto receiver = f.prompt->request(q);
    EXPECT_EQ(f.desktop->brought_forward, std::vector<bool>{true});
    EXPECT_TRUE(f.hosting->consent_respond(key_of(3), false));
    EXPECT_EQ(f.decision(receiver), std::optional<std::uint8_t>(1));
    EXPECT_FALSE(f.hosting->with_state([](HostingState& s) { return s.consent_key; }));
}

TEST(ConsentPrompt, TimeOutClosesThePromptAndLateAnswersAreRefused) {
    ConsentFixture f;
    auto receiver = f.prompt->request(f.query(4));
    // The engine closes by its own number, 4, while the event to the page carries the full key.
    f.prompt->closed(4, host::ConsentOutcome::timeout);
    EXPECT_EQ(f.desktop->payloads("ryn://consent-closed"),
              std::vector<std::string>{"{\"request_id\":" + std::to_string(key_of(4)) + ",\"outcome\":\"timeout\"}"});
    EXPECT_FALSE(f.hosting->snapshot().pending_consent);
    // A timeout delivers no value at all, which is different from the 1 of a refusal.
    EXPECT_EQ(f.decision(receiver), std::nullopt);
    EXPECT_FALSE(f.hosting->consent_respond(key_of(4), true));
    EXPECT_FALSE(f.hosting->with_state([](HostingState& s) { return s.consent_key; }));
}

TEST(ConsentPrompt, ApprovalAfterTheViewerLeftIsNotDeliveredAndLeavesNoApprovalBehind) {
    ConsentFixture f;
    {
        auto receiver = f.prompt->request(f.query(5));
        receiver.close();  // the engine stopped waiting
    }
    // The user said yes, but nobody is waiting, so the answer must be reported as not delivered
    // and no approval may stay in the state.
    EXPECT_FALSE(f.hosting->consent_respond(key_of(5), true));
    EXPECT_FALSE(f.hosting->with_state([](HostingState& s) { return s.consent_key; }));
    // A question whose engine side already gave up is replaced by the next one.
    auto next = f.prompt->request(f.query(6));
    // Two events, unlike the first test, where the waiting question kept the second viewer from
    // being shown.
    EXPECT_EQ(f.desktop->payloads("ryn://consent-request").size(), 2u);
    f.hosting->cancel_pending_consent();
    // Cancelling sends a refusal to the waiting engine instead of leaving it without an answer.
    EXPECT_EQ(f.decision(next), std::optional<std::uint8_t>(1));
}

}  // namespace
}  // namespace ryn::app::hosting
