#pragma once
// A private X session for tests: Xvfb on a free display, optionally a window manager (openbox)
// and an XEmbed tray host (trayer), plus small probes of window state and a screenshot. A test
// program that uses it runs in a home folder of its own (testing/process/isolated_data_home.hpp):
// the window manager and the browser engine write their files into the user's home.

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/process/child_process.hpp"
#include "testing/process/ends_with_parent.hpp"
#include "testing/process/isolated_data_home.hpp"
#include "testing/x11/x_required.hpp"

namespace ryn::testing {

inline bool program_exists(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= p.size()) {
        auto end = p.find(':', start);
        std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

class XSession {
public:
    // Starts Xvfb (and the helpers that exist); ok() tells whether the display is up.
    // `extra_xvfb_args` go to Xvfb after the screen options (for example to switch an extension off).
    explicit XSession(bool window_manager, bool tray_host, std::vector<std::string> extra_xvfb_args = {}) {
        if (!program_exists("Xvfb")) return;
        int fds[2];
        if (::pipe(fds) != 0) return;
        const pid_t parent = ::getpid();
        xvfb_pid_ = ::fork();
        if (xvfb_pid_ == 0) {
            // The X server ends with the test (SIGTERM lets it remove its lock and socket files).
            end_with_parent(parent, SIGTERM);
            ::close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            // No autorepeat ("-r"): on a loaded machine a key held between a test's press and release
            // can outlast the repeat delay, and a repeated key (a second Tab in the switcher, a
            // doubled character) would change what the test did.
            std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-r"};
            args.insert(args.end(), extra_xvfb_args.begin(), extra_xvfb_args.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("Xvfb", argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return;
        display_ = ":" + number;
        if (window_manager && program_exists("openbox")) {
            helpers_.push_back(spawn({"openbox"}));
            window_manager_ready_ = wait_for_window_manager();
        }
        if (tray_host && program_exists("trayer")) {
            helpers_.push_back(spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                      "120", "--heighttype", "pixel", "--height", "24"}));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    ~XSession() {
        for (pid_t p : helpers_) {
            ::kill(p, SIGTERM);
            ::waitpid(p, nullptr, 0);
        }
        if (xvfb_pid_ > 0) {
            ::kill(xvfb_pid_, SIGTERM);
            ::waitpid(xvfb_pid_, nullptr, 0);
        }
    }
    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; }
    // The X server's process (-1 when it was not started).
    pid_t server_pid() const { return xvfb_pid_; }
    // Whether the window manager asked for answered from its event loop, so that a window mapped
    // from now on is taken at once (false without one).
    bool window_manager_ready() const { return window_manager_ready_; }

private:
    // Waits until the window manager answers a request from its event loop. A window manager that
    // names itself on the root window is not yet done starting: openbox leaves a request that
    // reaches it while it starts (a window's map request, say) in its queue until the next event
    // wakes it, so a window mapped then stays unmapped on a busy machine. The request asked here is
    // a new window's frame extents, answered as a property of that window; it is repeated until the
    // answer comes, each repeat waking the manager to what it left waiting. (A guard, not a timing:
    // it ends as soon as the answer shows.)
    bool wait_for_window_manager() {
        xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
        bool answered = false;
        if (xcb_connection_has_error(c) == 0) {
            const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
            auto atom = [&](const char* name) {
                auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
                const xcb_atom_t a = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
                std::free(r);
                return a;
            };
            const xcb_atom_t request = atom("_NET_REQUEST_FRAME_EXTENTS");
            const xcb_atom_t extents = atom("_NET_FRAME_EXTENTS");
            const xcb_window_t probe = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              screen->root_visual, 0, nullptr);
            for (int i = 0; i < 600 && !answered; ++i) {
                xcb_client_message_event_t ask{};
                ask.response_type = XCB_CLIENT_MESSAGE;
                ask.format = 32;
                ask.window = probe;
                ask.type = request;
                xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                               reinterpret_cast<const char*>(&ask));
                xcb_flush(c);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, probe, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr);
                answered = r != nullptr && xcb_get_property_value_length(r) == 16;
                std::free(r);
            }
            xcb_destroy_window(c, probe);
        }
        xcb_disconnect(c);
        return answered;
    }

    pid_t spawn(const std::vector<std::string>& cmd) {
        const pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            end_with_parent(parent, SIGTERM);
            ::setenv("DISPLAY", display_.c_str(), 1);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            std::vector<char*> argv;
            for (const auto& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        return pid;
    }
    pid_t xvfb_pid_ = -1;
    bool window_manager_ready_ = false;
    std::vector<pid_t> helpers_;
    std::string display_;
};

// One connection to probe windows.
class XProbe {
public:
    explicit XProbe(const std::string& display) { conn_ = xcb_connect(display.c_str(), nullptr); }
    ~XProbe() { xcb_disconnect(conn_); }
    bool ok() const { return xcb_connection_has_error(conn_) == 0; }

    xcb_atom_t atom(const char* name) {
        auto reply = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        xcb_atom_t a = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return a;
    }

    std::vector<std::uint32_t> property(xcb_window_t w, const char* name) {
        std::vector<std::uint32_t> out;
        auto reply = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
        if (reply != nullptr && reply->format == 32) {
            auto* v = static_cast<std::uint32_t*>(xcb_get_property_value(reply));
            out.assign(v, v + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return out;
    }

    xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root; }

    bool viewable(xcb_window_t w) {
        auto reply = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
        bool v = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(reply);
        return v;
    }

    // Shown to the user: mapped, not iconic, not marked hidden by the window manager.
    bool shown(xcb_window_t w) {
        if (!viewable(w)) return false;
        auto wm_state = property(w, "WM_STATE");
        if (!wm_state.empty() && wm_state[0] != 1) return false;
        const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
        for (auto a : property(w, "_NET_WM_STATE")) {
            if (a == hidden) return false;
        }
        return true;
    }

    // What a window manager sends when the user closes a window (WM_DELETE_WINDOW).
    void request_close(xcb_window_t w) {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = atom("WM_PROTOCOLS");
        ev.data.data32[0] = atom("WM_DELETE_WINDOW");
        ev.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        xcb_flush(conn_);
    }

    // The window's pixels as a binary PPM file; false when the image cannot be read.
    bool screenshot(xcb_window_t w, const std::string& path, std::vector<std::uint8_t>* rgb_out = nullptr) {
        auto geo = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr);
        if (geo == nullptr) return false;
        const std::uint16_t width = geo->width, height = geo->height;
        std::free(geo);
        auto img = xcb_get_image_reply(
            conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, width, height, ~0u), nullptr);
        if (img == nullptr) return false;
        const std::uint8_t* data = xcb_get_image_data(img);
        const int len = xcb_get_image_data_length(img);
        if (len < static_cast<int>(width) * height * 4) {
            std::free(img);
            return false;
        }
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
        for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
            rgb[i * 3] = data[i * 4 + 2];
            rgb[i * 3 + 1] = data[i * 4 + 1];
            rgb[i * 3 + 2] = data[i * 4];
        }
        std::free(img);
        std::ofstream out(path, std::ios::binary);
        out << "P6\n" << width << " " << height << "\n255\n";
        out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
        if (rgb_out != nullptr) *rgb_out = std::move(rgb);
        return static_cast<bool>(out);
    }

private:
    xcb_connection_t* conn_;
};

}  // namespace ryn::testing
