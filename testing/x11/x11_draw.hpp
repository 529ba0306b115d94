#pragma once
// Test support for X: one client connection that draws pictures on the root window, defines or
// removes RandR monitors (which live as long as this connection) and moves the pointer.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace ryn::testing {

class X11Client {
public:
    explicit X11Client(const std::string& display);
    ~X11Client();
    bool ok() const;
    // Puts BGRX pixels (width * height * 4 bytes) on the root window at (x, y).
    bool put_bgrx(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                  std::span<const std::uint8_t> pixels);
    // Defines (or redefines) a monitor covering the given rectangle of the screen.
    bool set_monitor(const std::string& name, std::int32_t x, std::int32_t y, std::uint32_t width,
                     std::uint32_t height, bool primary);
    bool delete_monitor(const std::string& name);
    bool warp_pointer(std::int32_t x, std::int32_t y);

    struct Conn;

private:
    std::unique_ptr<Conn> k_;
};

}  // namespace ryn::testing
