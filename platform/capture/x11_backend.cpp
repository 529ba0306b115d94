#include <fmt/format.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/capture/backend.hpp"
#include "platform/x11/connect.hpp"

namespace ryn::platform::capture {

namespace {

using Clock = std::chrono::steady_clock;

// Maps the pages of [p, p + n) in one call rather than with a page fault each on first use: a
// fault costs 10-30 us on some virtual machines, and a 1920x1080 picture is 2,025 pages. Only
// whole pages inside the range are touched. A kernel before 5.14 refuses; the pages then fault
// in on first use, as they always did.
void populate_for_writing(void* p, std::size_t n) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

// Room for a picture of `size` bytes, its pages mapped and written once already.
std::shared_ptr<Texture> new_texture(std::size_t size) {
    auto t = std::make_shared<Texture>();
    t->pixels.reserve(size);
    populate_for_writing(t->pixels.data(), size);  // without it, each page faults below
    t->pixels.resize(size);
    return t;
}

struct Connection {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;

    explicit Connection(const std::string& display) {
        int n = 0;
        c = x11::connect(display, &n);
        if (xcb_connection_has_error(c)) return;
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < n && it.rem; ++i) xcb_screen_next(&it);
        screen = it.rem ? it.data : nullptr;
        // The server answers monitor requests only after the client names its RandR version. A
        // request of an extension the server lacks would break the connection, so it is asked first.
        if (randr_present()) std::free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    }
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
    bool ok() const { return c && !xcb_connection_has_error(c) && screen; }
    bool randr_present() const {
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
        return ext && ext->present;
    }
    // Monitor names by atom: an atom keeps its name for the server's life, so each is asked once.
    std::unordered_map<xcb_atom_t, std::string> atom_names;
    bool shm_present() const {
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
        return ext && ext->present;
    }
};

// The server's monitors; nothing when the server could not be asked (the connection is broken),
// which is not the same as a server that has no monitor.
std::optional<std::vector<MonitorEntry>> list_monitors(Connection& conn) {
    if (!conn.ok()) return std::nullopt;
    std::vector<MonitorEntry> out;
    if (!conn.randr_present()) return out;
    auto cookie = xcb_randr_get_monitors(conn.c, conn.screen->root, 1);
    xcb_randr_get_monitors_reply_t* reply = xcb_randr_get_monitors_reply(conn.c, cookie, nullptr);
    if (!reply) {
        if (!conn.ok()) return std::nullopt;
        return out;
    }
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        MonitorEntry e;
        if (auto known = conn.atom_names.find(m->name); known != conn.atom_names.end()) {
            e.name = known->second;
        } else if (auto* name = xcb_get_atom_name_reply(conn.c, xcb_get_atom_name(conn.c, m->name), nullptr)) {
            e.name.assign(xcb_get_atom_name_name(name), static_cast<std::size_t>(xcb_get_atom_name_name_length(name)));
            std::free(name);
            if (!e.name.empty()) conn.atom_names.emplace(m->name, e.name);
        }
        if (e.name.empty()) continue;
        e.left = m->x;
        e.top = m->y;
        e.width = m->width;
        e.height = m->height;
        e.primary = m->primary != 0;
        out.push_back(std::move(e));
    }
    std::free(reply);
    // A connection that broke half-way gave a list with names missing.
    if (!conn.ok()) return std::nullopt;
    return out;
}

std::optional<MonitorEntry> find(const std::vector<MonitorEntry>& list, const std::string& name) {
    for (const auto& m : list) {
        if (m.name == name) return m;
    }
    return std::nullopt;
}

class CpuDevice final : public Device {
public:
    explicit CpuDevice(std::shared_ptr<DeviceFaults> faults) : faults_(std::move(faults)) {}
    std::optional<std::string> removed_reason() const override {
        if (faults_ && faults_->removed) return std::string("aygıt kaldırıldı");
        return std::nullopt;
    }
    std::optional<AdapterInfo> adapter() const override { return std::nullopt; }

private:
    std::shared_ptr<DeviceFaults> faults_;
};

// Premultiplied ARGB cursor image over BGRX pixels.
void draw_cursor(Texture& t, std::int32_t left, std::int32_t top, const xcb_xfixes_get_cursor_image_reply_t* cur) {
    const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(cur);
    const std::int32_t ox = cur->x - cur->xhot - left;
    const std::int32_t oy = cur->y - cur->yhot - top;
    for (std::int32_t y = 0; y < cur->height; ++y) {
        const std::int32_t ty = oy + y;
        if (ty < 0 || ty >= static_cast<std::int32_t>(t.height)) continue;
        for (std::int32_t x = 0; x < cur->width; ++x) {
            const std::int32_t tx = ox + x;
            if (tx < 0 || tx >= static_cast<std::int32_t>(t.width)) continue;
            const std::uint32_t s = px[y * cur->width + x];
            const std::uint32_t a = s >> 24;
            if (a == 0) continue;
            std::uint8_t* d = &t.pixels[static_cast<std::size_t>(ty) * t.stride + static_cast<std::size_t>(tx) * 4];
            for (int ch = 0; ch < 3; ++ch) {
                const std::uint32_t sc = (s >> (8 * ch)) & 0xFF;
                d[ch] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, sc + d[ch] * (255 - a) / 255));
            }
        }
    }
}

class X11Session final : public Session {
public:
    X11Session(std::string display, std::string monitor, MonitorEntry rect, SessionCallbacks cb)
        : display_(std::move(display)), monitor_(std::move(monitor)), rect_(rect), cb_(std::move(cb)) {}
    ~X11Session() override { close(); }

    base::Status<std::string> prepare() override {
        if (conn_) return base::ok;
        auto conn = std::make_unique<Connection>(display_);
        if (!conn->ok()) return base::Err{std::string("X sunucusuna bağlanılamadı")};
        auto* shm = xcb_shm_query_version_reply(conn->c, xcb_shm_query_version(conn->c), nullptr);
        if (!shm) return base::Err{std::string("MIT-SHM yok")};
        std::free(shm);
        conn_ = std::move(conn);
        // The segment for the monitor's size is made, touched and attached now, and the server has
        // answered for the attachment, so the first picture costs one image request.
        const std::size_t size = static_cast<std::size_t>(rect_.width) * rect_.height * 4;
        const bool segment = ensure_shm(size);
        if (segment) {
            // Mapped in one call, then written: on a virtual machine the first write to a page
            // can cost again, below the guest's own page tables.
            populate_for_writing(shm_addr_, shm_size_);
            std::memset(shm_addr_, 0, shm_size_);
            touch_segment_in_server();
        }
        // So is the first picture's own memory, while the server reads the segment.
        textures_.clear();
        textures_.push_back(new_texture(size));
        if (segment) std::free(xcb_get_input_focus_reply(conn_->c, xcb_get_input_focus(conn_->c), nullptr));
        if (auto* v = xcb_xfixes_query_version_reply(conn_->c, xcb_xfixes_query_version(conn_->c, 4, 0), nullptr)) {
            std::free(v);
            have_xfixes_ = true;
        }
        if (auto* ext = xcb_get_extension_data(conn_->c, &xcb_damage_id); ext && ext->present) {
            if (auto* v = xcb_damage_query_version_reply(conn_->c, xcb_damage_query_version(conn_->c, 1, 1), nullptr)) {
                std::free(v);
                damage_event_ = static_cast<std::uint8_t>(ext->first_event + XCB_DAMAGE_NOTIFY);
                have_damage_ = true;
            }
        }
        return base::ok;
    }

    base::Status<std::string> start() override {
        if (thread_.joinable()) return base::ok;
        if (auto s = prepare(); !s) return s;
        thread_ = std::thread([this] { run(); });
        return base::ok;
    }

    base::Status<std::string> set_cursor_capture(bool enabled) override {
        cursor_ = enabled;
        return base::ok;
    }

    void close() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        release_shm();
        conn_.reset();
    }

private:
    void release_shm() {
        if (shm_addr_) {
            if (conn_ && conn_->ok()) xcb_shm_detach(conn_->c, seg_);
            shmdt(shm_addr_);
            shm_addr_ = nullptr;
        }
        shm_size_ = 0;
    }

    bool ensure_shm(std::size_t size) {
        if (shm_addr_ && shm_size_ >= size) return true;
        release_shm();
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0) return false;
        void* addr = shmat(id, nullptr, 0);
        shmctl(id, IPC_RMID, nullptr);  // freed once both sides detach
        if (addr == reinterpret_cast<void*>(-1)) return false;
        seg_ = xcb_generate_id(conn_->c);
        xcb_shm_attach(conn_->c, seg_, static_cast<std::uint32_t>(id), 0);
        shm_addr_ = addr;
        shm_size_ = size;
        return true;
    }

    // A picture's memory that nobody holds any more (the pictures handed on are dropped once
    // converted), or a new one; a new allocation of a picture's size would cost a page fault per
    // page on its first copy. At most a few are kept for reuse.
    std::shared_ptr<Texture> free_texture(std::size_t size) {
        for (auto& t : textures_) {
            if (t.use_count() == 1 && t->pixels.capacity() >= size) {
                // The last holder's reads of the pixels come before the copy over them.
                std::atomic_thread_fence(std::memory_order_acquire);
                return t;
            }
        }
        auto t = new_texture(size);
        if (textures_.size() < kKeptTextures) {
            textures_.push_back(t);
        } else {
            // The pictures are all held (or of an old size): one that is too small goes.
            const auto small = std::find_if(textures_.begin(), textures_.end(), [&](const auto& k) { return k->pixels.capacity() < size; });
            if (small != textures_.end()) *small = t;
        }
        return t;
    }

    // The server maps the segment page by page as it first touches it, a page fault per page: for a
    // 1920x1080 picture that took 25-30 ms of the first image request. Having it read our own
    // (blank) segment into a scratch pixmap, a band at a time, pays that before the screen is read,
    // and reads nothing of the screen. The requests are only queued; the caller's next round trip
    // waits for them.
    void touch_segment_in_server() {
        xcb_connection_t* c = conn_->c;
        const std::uint8_t depth = conn_->screen->root_depth;
        const auto width = static_cast<std::uint16_t>(rect_.width);
        const auto height = static_cast<std::uint16_t>(rect_.height);
        constexpr std::uint16_t band = 64;
        const xcb_pixmap_t scratch = xcb_generate_id(c);
        xcb_create_pixmap(c, depth, scratch, conn_->screen->root, width, band);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, scratch, 0, nullptr);
        for (std::uint32_t y = 0; y < height; y += band) {
            const auto rows = static_cast<std::uint16_t>(std::min<std::uint32_t>(band, height - y));
            xcb_shm_put_image(c, scratch, gc, width, height, 0, static_cast<std::uint16_t>(y), width, rows, 0, 0, depth,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, 0, seg_, 0);
        }
        xcb_free_gc(c, gc);
        xcb_free_pixmap(c, scratch);
        xcb_flush(c);
    }

    // Asks for the monitor's picture in the shared memory; nothing when there is no segment.
    std::optional<xcb_shm_get_image_cookie_t> request_image() {
        const std::size_t size = static_cast<std::size_t>(rect_.width) * rect_.height * 4;
        if (size == 0 || !ensure_shm(size)) return std::nullopt;
        return xcb_shm_get_image(conn_->c, conn_->screen->root, static_cast<std::int16_t>(rect_.left),
                                 static_cast<std::int16_t>(rect_.top), static_cast<std::uint16_t>(rect_.width),
                                 static_cast<std::uint16_t>(rect_.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0);
    }

    // The answer to request_image(), with the cursor drawn in, handed on as a picture.
    void grab(xcb_shm_get_image_cookie_t cookie, const xcb_xfixes_get_cursor_image_reply_t* cursor) {
        const std::size_t size = static_cast<std::size_t>(rect_.width) * rect_.height * 4;
        auto* reply = xcb_shm_get_image_reply(conn_->c, cookie, nullptr);
        if (!reply) return;
        std::free(reply);
        auto t = free_texture(size);
        t->width = rect_.width;
        t->height = rect_.height;
        t->stride = rect_.width * 4;
        t->pixels.assign(static_cast<const std::uint8_t*>(shm_addr_), static_cast<const std::uint8_t*>(shm_addr_) + size);
        if (cursor) draw_cursor(*t, rect_.left, rect_.top, cursor);
        if (cb_.frame_arrived) cb_.frame_arrived(Frame{std::move(t), rect_.width, rect_.height});
    }

    void run() {
        xcb_connection_t* c = conn_->c;
        const std::uint8_t damage_event = damage_event_;
        const bool have_damage = have_damage_;
        const bool have_xfixes = have_xfixes_;
        if (have_damage) {
            damage_ = xcb_generate_id(c);
            xcb_damage_create(c, damage_, conn_->screen->root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        }
        xcb_flush(c);
        bool dirty = true;
        bool first = true;
        auto next_check = Clock::now() + std::chrono::milliseconds(250);
        auto next_poll_grab = Clock::now();
        std::int32_t last_cx = INT32_MIN, last_cy = INT32_MIN;
        std::uint32_t last_serial = 0;
        while (!stop_) {
            // The first picture is taken at once; later ones wait for a change or the next check.
            pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
            ::poll(&p, 1, first ? 0 : 5);
            first = false;
            if (xcb_connection_has_error(c)) {
                if (cb_.closed) cb_.closed();
                return;
            }
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
                if (have_damage && (ev->response_type & 0x7F) == damage_event) dirty = true;
                std::free(ev);
            }
            if (have_damage && dirty) xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
            const auto now = Clock::now();
            if (now >= next_check) {
                next_check = now + std::chrono::milliseconds(250);
                auto listed = list_monitors(*conn_);
                auto m = listed ? find(*listed, monitor_) : std::nullopt;
                if (!m) {
                    if (cb_.closed) cb_.closed();
                    return;
                }
                if (m->width != rect_.width || m->height != rect_.height || m->left != rect_.left || m->top != rect_.top) {
                    rect_ = *m;
                    dirty = true;
                }
            }
            if (!have_damage && now >= next_poll_grab) {
                dirty = true;
                next_poll_grab = now + std::chrono::milliseconds(33);
            }
            // A picture already wanted is asked for together with the cursor: both answers come
            // back in one round trip.
            std::optional<xcb_shm_get_image_cookie_t> image;
            if (dirty) image = request_image();
            xcb_xfixes_get_cursor_image_reply_t* cursor = nullptr;
            if (cursor_ && have_xfixes) {
                cursor = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
                if (cursor && (cursor->x != last_cx || cursor->y != last_cy || cursor->cursor_serial != last_serial)) {
                    last_cx = cursor->x;
                    last_cy = cursor->y;
                    last_serial = cursor->cursor_serial;
                    dirty = true;
                }
            }
            if (dirty) {
                dirty = false;
                if (!image) image = request_image();
                if (image) grab(*image, cursor);
            }
            std::free(cursor);
            xcb_flush(c);
        }
    }

    std::string display_;
    std::string monitor_;
    MonitorEntry rect_;
    SessionCallbacks cb_;
    std::unique_ptr<Connection> conn_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cursor_{true};
    xcb_shm_seg_t seg_ = 0;
    void* shm_addr_ = nullptr;
    std::size_t shm_size_ = 0;
    xcb_damage_damage_t damage_ = 0;
    static constexpr std::size_t kKeptTextures = 3;
    std::vector<std::shared_ptr<Texture>> textures_;  // pictures' memory for reuse; the first made by prepare()
    std::uint8_t damage_event_ = 0;
    bool have_damage_ = false;
    bool have_xfixes_ = false;
};

class X11Backend final : public Backend {
public:
    X11Backend(std::string display, std::shared_ptr<DeviceFaults> faults)
        : display_(std::move(display)), faults_(std::move(faults)) {}

    base::Status<std::string> is_capture_supported() override {
        std::lock_guard lock(mutex_);
        if (!supported_) {
            // Asked on the connection kept for monitor lists: a connection closed and another
            // opened at once can meet a server resetting after its last client left.
            if (!open_query()) return base::Err{std::string("X sunucusuna bağlanılamadı")};  // not kept: may pass later
            const bool shm = query_->shm_present();
            bool randr = false;
            if (query_->randr_present()) {
                auto* r = xcb_randr_query_version_reply(query_->c, xcb_randr_query_version(query_->c, 1, 5), nullptr);
                randr = r && (r->major_version > 1 || r->minor_version >= 5);
                std::free(r);
            }
            if (!query_->ok()) return base::Err{std::string("X sunucusuna bağlanılamadı")};
            supported_ = !shm ? std::string("MIT-SHM yok") : !randr ? std::string("RandR 1.5 yok") : std::string();
        }
        if (!supported_->empty()) return base::Err{*supported_};
        return base::ok;
    }

    std::vector<MonitorEntry> enumerate_monitors() override {
        std::lock_guard lock(mutex_);
        // A connection the server closed is opened anew and asked once more, so a broken
        // connection never reads as a server without monitors.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!open_query()) continue;
            if (auto list = list_monitors(*query_)) return std::move(*list);
            query_.reset();
        }
        return {};
    }

    base::Result<std::shared_ptr<Device>, std::string> create_device(bool hardware) override {
        if (faults_ && (hardware ? faults_->fail_hardware.load() : faults_->fail_software.load())) {
            return base::Err{std::string(hardware ? "aygıt oluşturulamadı (donanım)" : "aygıt oluşturulamadı (yazılım)")};
        }
        return std::shared_ptr<Device>(std::make_shared<CpuDevice>(faults_));
    }

    base::Result<ItemSize, ItemError> item_size(const std::string& monitor) override {
        if (auto s = is_capture_supported(); !s) return base::Err{ItemError{ItemError::Kind::unsupported, s.error()}};
        auto m = find(enumerate_monitors(), monitor);
        if (!m) return base::Err{ItemError{ItemError::Kind::session, "monitör artık yok"}};
        return ItemSize{static_cast<std::int32_t>(m->width), static_cast<std::int32_t>(m->height)};
    }

    base::Result<std::unique_ptr<Session>, ItemError> create_session(std::shared_ptr<Device>, const std::string& monitor,
                                                               SessionCallbacks callbacks) override {
        auto m = find(enumerate_monitors(), monitor);
        if (!m) return base::Err{ItemError{ItemError::Kind::session, "monitör artık yok"}};
        return std::unique_ptr<Session>(std::make_unique<X11Session>(display_, monitor, *m, std::move(callbacks)));
    }

private:
    // Under mutex_: whether the kept connection works, after opening it anew when it does not.
    bool open_query() {
        if (!query_ || !query_->ok()) query_ = std::make_unique<Connection>(display_);
        return query_->ok();
    }

    std::string display_;
    std::shared_ptr<DeviceFaults> faults_;
    std::mutex mutex_;
    std::optional<std::string> supported_;
    std::unique_ptr<Connection> query_;
};

}  // namespace

std::shared_ptr<Backend> make_x11_backend(std::string display, std::shared_ptr<DeviceFaults> faults) {
    return std::make_shared<X11Backend>(std::move(display), std::move(faults));
}

}  // namespace ryn::platform::capture
