#pragma once
// What the local user is told about remote input that does not work: a short code ("blocked",
// "elevated_window", "unsupported", "release_failed") and its text. The input worker reports it;
// the program shows it in its state of sharing.

#include <string>

namespace ryn::host::input {

// Told to the local user when a remote key or button may have stayed down: by the input worker
// when a release failed, and by hosting control when sharing stopped with input held.
inline constexpr const char* kHeldInputAdvice =
    "Uzaktan basılan bir tuş ya da fare düğmesi bu bilgisayarda basılı kalmış olabilir. Klavye ya da fare beklenmedik "
    "davranırsa Ctrl, Shift, Alt ve Super tuşlarına birer kez basıp bırakın, fareyle boş bir yere bir kez tıklayın.";

struct InputNotice {
    std::string code;
    std::string message;
    friend bool operator==(const InputNotice&, const InputNotice&) = default;
};

}  // namespace ryn::host::input
