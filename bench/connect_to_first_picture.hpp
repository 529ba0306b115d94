#pragma once
// The viewer side of the viewer benchmarks: a connect by address and access code, and the wait for
// the first picture that decodes.

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/viewer_commands.hpp"
#include "testing/host/h264_decoder.hpp"
#include "testing/secret_text.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::bench {

struct FirstPicture {
    bool connected = false;                                        // false: the connect failed (printed)
    std::optional<std::chrono::steady_clock::time_point> decoded;  // nothing: no picture within the limit
};

// Connects `state` to the host at `target`, pinning its key's `fingerprint`, and polls the frame
// queue until a picture decodes or `limit` has passed since `started`.
inline asio::awaitable<FirstPicture> connect_to_first_picture(viewer::ViewerState& state, std::string target,
                                                              std::string_view access_code, std::string fingerprint,
                                                              std::chrono::steady_clock::time_point started,
                                                              std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    FirstPicture out;
    auto connected = co_await app::commands::viewer_connect(state, std::move(target), ryn::testing::secret_text(access_code),
                                                  std::move(fingerprint));
    if (!connected) {
        std::printf("connect failed: %s %s\n", connected.error().kind.c_str(), connected.error().message.c_str());
        co_return out;
    }
    out.connected = true;
    ryn::testing::H264Decoder decoder;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!out.decoded && Clock::now() - started < limit) {
        if (auto session = state.current_session()) {
            for (const auto& f : session->frames->take_up_to(64)) {
                if (!out.decoded && !decoder.decode(*f.data).empty()) out.decoded = Clock::now();
            }
        }
        if (!out.decoded) {
            timer.expires_after(std::chrono::microseconds(200));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    co_return out;
}

}  // namespace ryn::bench
