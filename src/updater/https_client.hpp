#pragma once
// The updater's blocking HTTPS GET (libcurl): redirects are never followed, the whole request
// has one time-out, the response's headers and body go to the caller as they arrive, and the
// caller may stop the transfer at any point.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"

namespace ryn::updater {

struct HttpsOptions {
    std::chrono::milliseconds timeout{30000};
    std::optional<std::chrono::milliseconds> connect_timeout;
    bool allow_http = false;  // plain http as well (loopback tests only; the address guard decides)
    // Certificate authorities to trust instead of the system's (tests bring their own).
    std::optional<std::filesystem::path> trust_anchors;
};

struct HttpsHandlers {
    // The final response's status and stated content length; false stops the transfer.
    std::function<bool(long status, std::optional<std::uint64_t> content_length)> on_headers;
    // One piece of the body; false stops the transfer.
    std::function<bool(std::span<const std::uint8_t> chunk)> on_body;
};

struct HttpsFailure {
    enum Kind { Build, Request, Read, Stopped } kind;
    std::string text;  // the client's error text
};

// Success when the whole body was received (the status is the caller's to judge, through
// `on_headers`). `Request` when no response arrived; `Read` when the body broke off; `Stopped`
// when a handler stopped the transfer.
base::Status<HttpsFailure> https_get(const std::string& url, const HttpsOptions& options, HttpsHandlers& handlers);

}  // namespace ryn::updater
