#pragma once
// The program's wiring of the held-input table to its fault handlers: releases go through the
// backend given, and a fault (or a fatal signal, through the connection prepared with
// platform::input::prepare_emergency_release) releases held remote input before anything else.

#include "platform/input/input_backend.hpp"

namespace ryn::app::hosting {

// `backend` must live for the rest of the process.
void install_held_input_release(platform::input::InputBackend* backend);

}  // namespace ryn::app::hosting
