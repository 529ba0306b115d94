#pragma once
// The session's smaller companion tasks: the bit-rate controller with its statistics message,
// cursor forwarding, input-status forwarding and the minute telemetry line of sessions without
// video. Each runs until a control write fails or the session aborts it.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "base/async_tools.hpp"
#include "host/session/session_io.hpp"

namespace ryn::host::session {

// The application's input state: whether remote input can be applied, and why not.
struct InputState {
    bool ok = true;
    std::string reason;
    friend bool operator==(const InputState&, const InputState&) = default;
};
using InputStatusWatch = base::WatchCell<InputState>;

// Only a..z and '_' of the text, at most 32 of them.
std::string clean_reason_token(const std::string& text);

asio::awaitable<void> adapt_video_bitrate(std::shared_ptr<media::source::VideoSource> video, std::shared_ptr<SessionLink> link,
                                          std::shared_ptr<ControlWriter> control,
                                          std::shared_ptr<VideoSendCounters> counters, std::shared_ptr<base::TaskClock> clock);

asio::awaitable<void> forward_cursor(std::shared_ptr<media::source::VideoSource> video, std::shared_ptr<ControlWriter> control,
                                     std::shared_ptr<base::TaskClock> clock);

asio::awaitable<void> forward_input_status(std::shared_ptr<InputStatusWatch> watch,
                                           std::shared_ptr<ControlWriter> control, std::shared_ptr<base::TaskClock> clock);

asio::awaitable<void> log_session_periodically(std::shared_ptr<SessionLink> link, std::shared_ptr<base::TaskClock> clock);

}  // namespace ryn::host::session
