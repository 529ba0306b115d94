// The front end's viewer events: names and payloads with their fixed key order.

#include <gtest/gtest.h>

#include "app/commands/front_end_events.hpp"

namespace ryn::app::commands {
namespace {

using viewer::session::ConnectRoute;
using viewer::ConnectStep;
using viewer::connect_step_message;
using viewer::map_input_status;

// The route is passed in both calls but written only for the reached step; while connecting, the
// same relay argument comes out as null.
TEST(ConnectProgress, PayloadsHaveFixedKeysAndRouteOnlyWhenReached) {
    EXPECT_EQ(connect_progress_json(ConnectStep::reached, ConnectRoute::relay),
              R"({"step":"reached","route":"relay","message":"Karşı bilgisayara ulaşıldı."})");
    EXPECT_EQ(connect_progress_json(ConnectStep::connecting, ConnectRoute::relay),
              R"({"step":"connecting","route":null,"message":"Karşı bilgisayara bağlanılıyor…"})");
    // Walks the steps by number, which relies on them being contiguous from 0 with
    // retrying_full_host last. A step added after that one would not be checked here.
    for (int s = 0; s <= static_cast<int>(ConnectStep::retrying_full_host); ++s) {
        auto step = static_cast<ConnectStep>(s);
        std::string_view msg = connect_step_message(step);
        // Only the reached message ends as a finished sentence. The others must end in the single
        // character U+2026, so three separate dots would fail.
        if (step == ConnectStep::reached) EXPECT_TRUE(msg.ends_with(".")) << msg;
        else EXPECT_TRUE(msg.ends_with("\u2026")) << msg;
    }
}

TEST(ViewerState, ConnectedAndClosedPayloads) {
    EXPECT_EQ(viewer_state_json({"connected", std::nullopt, 7, "direct"}),
              R"({"state":"connected","reason":null,"session_id":7,"route":"direct"})");
    EXPECT_EQ(viewer_state_json({"closed", "Oturum sona erdi.", 7, std::nullopt}),
              R"({"state":"closed","reason":"Oturum sona erdi.","session_id":7,"route":null})");
}

// An ok status wins over its token: "blocked" with true gives a null reason and an empty message.
// Matching is case-sensitive, so "Blocked" lands in "other" just as the empty token does.
TEST(InputStatus, MapsKnownTokensExactlyAndEverythingElseToOther) {
    auto ok = map_input_status(true, "blocked");
    EXPECT_EQ(input_status_json(3, ok), R"({"session_id":3,"ok":true,"reason":null,"message":""})");
    EXPECT_EQ(map_input_status(false, "blocked").reason, "blocked");
    EXPECT_EQ(map_input_status(false, "elevated_window").reason, "elevated_window");
    for (const char* other : {"Blocked", "", "other", "xyz"}) {
        auto v = map_input_status(false, other);
        EXPECT_EQ(v.reason, "other");
        EXPECT_EQ(v.message, "Karşı bilgisayar şu anda fare ve klavyenizi uygulayamıyor.");
    }
}

TEST(VideoInfo, KeyOrder) {
    // The session id is the first argument but the last key.
    EXPECT_EQ(write_video_info_json(2, {1920, 1080, 30}), R"({"width":1920,"height":1080,"fps":30,"session_id":2})");
    EXPECT_EQ(video_stop_json(2), R"({"session_id":2})");
    // The float 0.1f must print as 0.1, not as the digits it gets when widened to double
    // (0.10000000149…), and 1.0 keeps its decimal. The shape, given before the visible flag, is
    // written after it.
    EXPECT_EQ(write_cursor_position_json({4, 0.1f, 1.0f, 9, true}),
              R"({"session_id":4,"x":0.1,"y":1.0,"visible":true,"shape":9})");
}

}  // namespace
}  // namespace ryn::app::commands
