#pragma once
// Releases of remote keys and mouse buttons that still work inside a fatal-signal handler. The
// normal injection path takes locks inside the X library and allocates, so a handler cannot use
// it. Instead a second X connection is opened beforehand and everything the releases need (the
// XTest request number, the key codes the server's keymap knows) is read then; the handler only
// writes ready-made requests to that connection's socket and waits, bounded, for the server to
// answer a round trip, so the releases are applied before the process goes away.

#include <cstdint>
#include <span>
#include <string>

#include "platform/input/input_backend.hpp"

namespace ryn::platform::input {

// Opens and prepares the connection to the display named (empty: $DISPLAY). The first successful
// preparation holds for the rest of the process; later calls only report whether one exists.
// False without a display or without XTest.
bool prepare_emergency_release(const std::string& display = {});
bool emergency_release_prepared() noexcept;

// Async-signal-safe: injects the Button and Key actions among `releases` as releases (whatever
// their `down` says; other kinds are skipped) on the prepared connection and waits at most
// `wait_ms` for the server to have handled them. False when nothing was prepared or the
// connection failed.
bool emergency_release(std::span<const InjectAction> releases, int wait_ms = 1000) noexcept;

}  // namespace ryn::platform::input
