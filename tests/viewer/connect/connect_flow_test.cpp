// The connect flow's input checks, before any network work.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "testing/host/scripted_host.hpp"
#include "testing/host/viewer_app_harness.hpp"
#include "testing/net/test_streams.hpp"
#include "viewer/connect/access_code.hpp"
#include "viewer/connect/connect_flow.hpp"

namespace ryn::viewer::connect {
namespace {

// Keeps no text apart from empty text: only the former becomes an empty optional.
std::optional<base::SecretBytes> secret(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return base::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

std::optional<std::string> text_of(const std::optional<base::SecretBytes>& bytes) {
    if (!bytes) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

using ryn::testing::AppHarness;

TEST(ConnectInput, ErrorsBeforeAnyNetworkWork) {
    AppHarness h;
    auto [s, tx] = h.session();
    // An open session is put in place first, so the checks after the loop can tell that refused
    // input neither closes it nor adds an audit row.
    h.state.publish(ViewerConnection{{}, s, nullptr, 1});
    struct Case {
        std::string target;
        std::optional<std::string> pin;
        std::optional<std::string> accept;
        std::string kind;
    };
    // Each row has one fault. The accepted fingerprint is first one character short of 64, then 64
    // long with two characters that aren't hex; the PINs are five digits and a text with letters.
    const Case cases[] = {
        {"", std::nullopt, std::nullopt, "invalid_target"},
        {"10.0.0.5", std::nullopt, std::string(63, 'a'), "invalid"},
        {"10.0.0.5", std::nullopt, "zz" + std::string(62, 'a'), "invalid"},
        {"10.0.0.5", "12345", std::nullopt, "invalid_pin"},
        {"10.0.0.5", "abc def12", std::nullopt, "invalid_pin"},
    };
    for (const auto& c : cases) {
        std::optional<base::Result<ViewerSessionInfo, CommandError>> r;
        asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
            auto pin = secret(c.pin);
            r = co_await connect_viewer(h.state, c.target, std::move(pin), c.accept);
        }, asio::detached);
        ryn::testing::run_ready(h.io);
        // An empty r would mean connect_viewer was still waiting for something, while these
        // refusals have to come at once.
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().kind, c.kind) << c.target;
    }
    EXPECT_TRUE(h.state.current_session_id());  // the open connection is left alone
    EXPECT_TRUE(h.host.audit_rows().empty());

    // A device number is refused for now, after the older connection was closed.
    std::optional<base::Result<ViewerSessionInfo, CommandError>> r;
    asio::co_spawn(h.io, [&]() -> asio::awaitable<void> {
        // The blank fourth argument counts as none given; otherwise it would fail as invalid, like
        // the short one above. The spaces in the number are dropped, as the audit row below shows.
        r = co_await connect_viewer(h.state, "482 913 705", std::nullopt, "  ");
    }, asio::detached);
    ryn::testing::run_ready(h.io);
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().kind, "rv_not_configured");
    EXPECT_FALSE(h.state.current_session_id());
    ASSERT_EQ(h.host.audit_rows().size(), 1u);
    EXPECT_EQ(h.host.audit_rows()[0].karsi, "482913705");
}

TEST(ConnectInput, AccessCodeTrimming) {
    EXPECT_FALSE(trim_access_code(std::nullopt));
    // A code of spaces alone is treated as no code, not as an empty one.
    EXPECT_FALSE(trim_access_code(secret("   ")));
    EXPECT_EQ(text_of(trim_access_code(secret(" 123456 "))), "123456");
}

}  // namespace
}  // namespace ryn::viewer::connect
