#pragma once
// What the local user is told about remote input that does not work: a short code ("blocked",
// "elevated_window", "unsupported", "release_failed") and its text. The input worker reports it;
// the program shows it in its state of sharing.

#include <string>

namespace ryn::host::input {

struct InputNotice {
    std::string code;
    std::string message;
    friend bool operator==(const InputNotice&, const InputNotice&) = default;
};

}  // namespace ryn::host::input
