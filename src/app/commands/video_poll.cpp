#include "app/commands/video_poll.hpp"

namespace ryn::app {

std::vector<viewer::ReceivedVideoFrame> poll_video_frames(viewer::VideoFrameReceiver& rx) {
    auto frames = rx.take_up_to(64);
    if (frames.size() >= 8) {
        for (std::size_t i = frames.size(); i-- > 0;) {
            if (frames[i].key_frame) {
                frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    return frames;
}

std::vector<std::uint8_t> encode_video_poll_reply(const std::vector<viewer::ReceivedVideoFrame>& frames) {
    std::size_t total = 1;
    for (const auto& f : frames) total += 5 + (f.data ? f.data->size() : 0);
    std::vector<std::uint8_t> out;
    out.reserve(total);
    out.push_back(0xB2);
    for (const auto& f : frames) {
        std::uint32_t len = f.data ? static_cast<std::uint32_t>(f.data->size()) : 0;
        out.push_back(f.key_frame ? 1 : 0);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
        if (f.data) out.insert(out.end(), f.data->begin(), f.data->end());
    }
    return out;
}

}  // namespace ryn::app
