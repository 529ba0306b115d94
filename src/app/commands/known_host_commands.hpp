#pragma once
// The known-host removal command: the argument checked on the caller's task, the removal itself
// (which holds the settings lock while the file is written) on the blocking pool.

#include <asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/blocking_work.hpp"
#include "identity/known_hosts.hpp"
#include "wire/command_error.hpp"

namespace ryn::app::commands {

using wire::CommandError;

// "iç hata: {}" with the error's text to "uygulama.log"; kind "internal" and the fixed message.
CommandError command_internal_error(identity::SettingsAccess& app, std::string_view error_text);

// The answer to a device fingerprint argument that is not 64 hex digits.
CommandError invalid_fingerprint_error();

// Trims the argument, checks it is 64 hex digits, removes, and answers with the JSON rows of the
// remaining hosts.
base::Result<std::string, CommandError> known_host_remove(identity::SettingsAccess& app, std::string_view fingerprint_hex);

// `blocking` is the executor of the runtime's blocking pool. A removal that throws becomes the
// internal command error, logged as "iç hata: {}".
template <class BlockingExecutor>
asio::awaitable<base::Result<std::string, CommandError>> known_host_remove_async(std::shared_ptr<identity::SettingsAccess> app,
                                                                           std::string fingerprint_hex,
                                                                           BlockingExecutor blocking) {
    auto fingerprint = identity::read_fingerprint_argument(fingerprint_hex);
    if (!fingerprint) co_return base::Err{invalid_fingerprint_error()};
    std::optional<base::Result<std::vector<identity::KnownHostView>, CommandError>> rows;
    std::string failure;
    try {
        auto remove = [app, fp = *fingerprint] { return identity::remove_known_host_blocking(*app, fp); };
        // Named first: g++ 12 destroys a coroutine built inside the co_await expression twice.
        auto on_pool = base::run_blocking(std::move(blocking), std::move(remove));
        rows = co_await std::move(on_pool);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "bilinmeyen hata";
    }
    if (rows && *rows) co_return identity::write_known_host_views_json(**rows);
    if (rows) co_return base::Err{std::move(*rows).error()};
    co_return base::Err{command_internal_error(*app, failure)};
}

}  // namespace ryn::app::commands
