/*
 * Asks the X server for the cursor through XFixes and keeps the last visible image for a later
 * read. One reply carries position, serial and pixels together, so get_cursor_info stores the
 * image and read_image answers from that store without asking the server. The connection is opened
 * on first use and again after a failure; one mutex guards it and the stored image.
 */
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/cursor/cursor_source.hpp"
#include "platform/x11/connect.hpp"

namespace ryn::platform::cursor {

namespace {

class X11CursorSource final : public CursorSource {
public:
    explicit X11CursorSource(std::string display) : display_(std::move(display)) {}
    ~X11CursorSource() override {
        if (c_) xcb_disconnect(c_);
    }

    std::optional<CursorInfo> get_cursor_info() override {
        std::lock_guard lock(mutex_);
        if (!connect()) return std::nullopt;
        auto* r = xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr);
        // No reply means an error or a lost connection; dropping it makes the next call connect
        // afresh.
        if (!r) {
            drop();
            return std::nullopt;
        }
        CursorInfo info;
        info.x = r->x;
        info.y = r->y;
        // Serial 0 never names an image; an empty image means the cursor is hidden.
        info.handle = r->cursor_serial == 0 ? 0 : r->cursor_serial;
        info.showing = r->width > 0 && r->height > 0 && info.handle != 0;
        if (info.showing) {
            CursorImage img;
            img.width = r->width;
            img.height = r->height;
            img.hot_x = r->xhot;
            img.hot_y = r->yhot;
            const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(r);
            img.color.resize(static_cast<std::size_t>(r->width) * r->height * 4);
            for (std::size_t i = 0; i < static_cast<std::size_t>(r->width) * r->height; ++i) {
                std::uint32_t v = px[i];
                const std::uint32_t a = v >> 24;
                std::uint8_t* d = &img.color[i * 4];
                // The server hands out premultiplied colour; give it back straight.
                for (int ch = 0; ch < 3; ++ch) {
                    const std::uint32_t c = (v >> (8 * ch)) & 0xFF;
                    // Example: alpha 128 with stored colour 64 gives 64 * 255 / 128 = 127. Alpha 0
                    // would divide by zero and gives black; a colour above its alpha is capped at
                    // 255.
                    d[ch] = static_cast<std::uint8_t>(a ? std::min<std::uint32_t>(255, c * 255 / a) : 0);
                }
                d[3] = static_cast<std::uint8_t>(a);
            }
            last_handle_ = info.handle;
            last_image_ = std::move(img);
        }
        // px points into the reply, so it is freed only after the copy.
        std::free(r);
        return info;
    }

    std::optional<CursorImage> read_image(std::uint64_t handle) override {
        std::lock_guard lock(mutex_);
        // Only the latest visible cursor can be read; an older handle gets nothing, and the caller
        // has to call get_cursor_info again.
        if (handle == 0 || handle != last_handle_ || !last_image_) return std::nullopt;
        return last_image_;
    }

private:
    // Called with mutex_ held. A connection that has gone bad is replaced here.
    bool connect() {
        if (c_ && !xcb_connection_has_error(c_)) return true;
        drop();
        c_ = x11::connect(display_);
        if (xcb_connection_has_error(c_)) {
            drop();
            return false;
        }
        // XFixes expects a client to negotiate the version before its other requests, so this runs
        // once per new connection.
        auto* v = xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr);
        if (!v) {
            drop();
            return false;
        }
        std::free(v);
        return true;
    }
    // Clearing c_ keeps the destructor from disconnecting twice. The stored image stays.
    void drop() {
        if (c_) xcb_disconnect(c_);
        c_ = nullptr;
    }

    std::string display_;
    std::mutex mutex_;
    xcb_connection_t* c_ = nullptr;
    std::uint64_t last_handle_ = 0;
    std::optional<CursorImage> last_image_;
};

}  // namespace

std::shared_ptr<CursorSource> make_x11_cursor_source(std::string display) {
    return std::make_shared<X11CursorSource>(std::move(display));
}

}  // namespace ryn::platform::cursor
