/*
 * Reads the host's control stream frame by frame and either acts on each message or passes it to
 * the application as a session event. Cursor positions go to a watch cell instead, and file
 * answers first update the transfer tables. The loop ends on a malformed frame, a lost stream or
 * the host's Bye; each of these exits releases the cursor cell and then offers End as the last
 * event. A text for the user is put in the close slot before the connection is closed, because the
 * close watcher reads the slot once the connection has ended.
 */
#include "viewer/session/control_loop.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <cmath>

#include "base/await_tuple.hpp"
#include "net/framing/framing.hpp"
#include "wire/text_clean.hpp"
#include "wire/close_codes.hpp"

namespace ryn::viewer::session {
namespace {

using base::kTuple;
constexpr std::string_view kBadFrameText = "Karşı taraftan anlaşılmayan veri geldi; bağlantı kapatıldı.";

bool valid_video(const VideoInfoView& v) {
    return v.width >= 1 && v.width <= 16384 && v.height >= 1 && v.height <= 16384 && v.fps != 0;
}

bool finite_unit(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

}  // namespace

// Nothing left after cleaning gives nullopt, so that the caller can use a sentence without the
// host's text.
std::optional<std::string> clean_display_text(std::string_view text, std::size_t limit) {
    auto out = wire::sanitize_display_text(text, limit);
    if (out.empty()) return std::nullopt;
    return out;
}

std::string clean_peer_text(std::string_view text) {
    // Control characters (C0, DEL, C1) and the direction marks go; at most 300 characters stay.
    std::string out;
    // Counts kept characters, not bytes: dropped ones are free, and the result can reach 1200
    // bytes with four-byte characters.
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size() && chars < 300) {
        auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the UTF-8 length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 0xE, so
        // three. A byte that fits no pattern counts as one and is dropped below.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text is taken byte by byte, which keeps the read in
        // range; its bytes are then dropped as strays.
        if (i + len > text.size()) len = 1;
        std::string_view ch = text.substr(i, len);
        i += len;
        char32_t c = 0;
        if (len == 1) {
            c = b;
        } else {
            // The lead byte's payload bits come first, then six bits from each further byte: E2 80
            // 8E gives 0x2, 0x80, then 0x200E, a direction mark that is dropped below.
            c = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
            for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(ch[k]) & 0x3F);
        }
        if (len == 1 && b >= 0x80) continue;  // a stray byte is no character
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        const bool direction = c == 0x200E || c == 0x200F || c == 0x061C || (c >= 0x202A && c <= 0x202E) ||
                               (c >= 0x2066 && c <= 0x2069);
        if (control || direction) continue;
        out += ch;
        ++chars;
    }
    return out;
}

namespace {

// Waits for room; a vanished receiver only means the message is dropped.
asio::awaitable<void> pass_on(ControlLoopContext& ctx, SessionEvent ev) {
    // While the channel is full the control loop waits here and reads no further frame, so events
    // keep the host's order.
    if (!ctx.events || !ctx.events->is_open()) co_return;
    (void)co_await ctx.events->async_send(asio::error_code{}, std::move(ev), kTuple);
}

asio::awaitable<void> end_loop(ControlLoopContext& ctx) {
    if (ctx.cursor) ctx.cursor->release();
    SessionEvent end = session_event::End{};
    co_await pass_on(ctx, std::move(end));
}

}  // namespace

// The context is taken by value so that it lives in the coroutine frame; the helpers hold
// references to it across their waits.
asio::awaitable<void> run_viewer_control_loop(ControlLoopContext ctx) {

    for (;;) {
        auto frame = co_await net::framing::read_frame(*ctx.recv, kMaxControlPayload);
        if (!frame && frame.error().kind() == wire::TransportErrorKind::Protocol) {
            // A length over the limit: the stream is out of step for good.
            ctx.slot->set_if_empty(std::string(kBadFrameText));
            ctx.connection.close(wire::close_code::kProtocolError, wire::close_reason::kBadFrame);
            co_await end_loop(ctx);
            co_return;
        }
        if (!frame) {
            // The host ended or reset the control stream. When the connection itself is gone the
            // close watcher reports that; otherwise the session could never hear from the host
            // again, so it is closed and the user told, instead of lingering half-dead.
            if (ctx.connection.is_open()) {
                ctx.slot->set_if_empty(std::string(kControlStreamLostText));
                ctx.connection.close(wire::close_code::kEnded, wire::close_reason::kSessionOver);
            }
            co_await end_loop(ctx);
            co_return;
        }
        const auto& payload = *frame;

        auto decoded = ctx.decode ? ctx.decode(payload) : std::nullopt;
        // An undecodable payload costs only itself: its frame was read whole, so the next read
        // starts at a frame boundary.
        if (!decoded) continue;

        if (auto* ev = std::get_if<SessionEvent>(&*decoded)) {
            if (auto* vs = std::get_if<session_event::VideoStart>(ev); vs && !valid_video(vs->info)) continue;
            if (std::holds_alternative<session_event::CursorShape>(*ev) && !ctx.cursor_flag) continue;
            SessionEvent out = std::move(*ev);
            co_await pass_on(ctx, std::move(out));
        } else if (auto* bye = std::get_if<host_message::Bye>(&*decoded)) {
            auto cleaned = clean_display_text(bye->reason, 200);
            ctx.slot->set_if_empty(cleaned ? "Karşı taraf oturumu kapattı: " + *cleaned : "Karşı taraf oturumu kapattı.");
            SessionEvent out = session_event::Other{"Bye"};
            co_await pass_on(ctx, std::move(out));
            ctx.connection.close(wire::close_code::kEnded, wire::close_reason::kSessionOver);
            co_await end_loop(ctx);
            co_return;
        } else if (auto* acc = std::get_if<host_message::FilePutAccept>(&*decoded)) {
            // The tables change before the event goes out, so its consumer finds them already
            // updated.
            on_file_put_accept(ctx.files, *acc);
            SessionEvent out = session_event::Other{"FilePutAccept"};
            co_await pass_on(ctx, std::move(out));
        } else if (auto* fe = std::get_if<host_message::FileError>(&*decoded)) {
            on_file_error(ctx.files, *fe);
            SessionEvent out = session_event::Other{"FileError"};
            co_await pass_on(ctx, std::move(out));
        } else if (auto* pos = std::get_if<host_message::CursorPos>(&*decoded)) {
            if (!ctx.cursor_flag || !ctx.cursor) continue;
            const bool valid = finite_unit(pos->x) && finite_unit(pos->y);
            // A hidden cursor needs no usable position: x 1.2 with visible false is published as
            // hidden at 0, 0, while the same x with visible true is dropped and the cell keeps its
            // last value.
            if (!valid && pos->visible) continue;
            CursorPosition p{valid ? pos->x : 0.0f, valid ? pos->y : 0.0f, pos->visible, pos->shape};
            ctx.cursor->send(p);
        }
    }
}

}  // namespace ryn::viewer::session
