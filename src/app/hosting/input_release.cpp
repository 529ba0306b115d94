/*
 * Points held remote input at its backend first, then hooks separate releasers into faults and
 * fatal signals, so neither is registered before the backend is set.
 */
#include "app/hosting/input_release.hpp"

#include "app/crash/fault_state.hpp"
#include "host/input/held_inputs.hpp"

namespace ryn::app::hosting {

void install_held_input_release(platform::input::InputBackend* backend) {
    host::input::set_held_input_backend(backend);
    crash::set_held_input_releaser(&host::input::release_held_inputs_for_faults);
    crash::set_signal_held_input_releaser(&host::input::release_held_inputs_in_signal);
}

}  // namespace ryn::app::hosting
