#pragma once
// The known-host removal command: the argument checked on the caller's task, the removal itself
// (which holds the settings lock while the file is written) on the blocking pool.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "identity/known_hosts.hpp"
#include "wire/command_error.hpp"

namespace ryn::app::commands {

using wire::CommandError;

// "iç hata: {}" with the error's text to "uygulama.log"; kind "internal" and the fixed message.
CommandError command_internal_error(identity::SettingsAccess& app, std::string_view error_text);

// Trims the argument, checks it is 64 hex digits, removes, and answers with the JSON rows of the
// remaining hosts.
base::Result<std::string, CommandError> known_host_remove(identity::SettingsAccess& app, std::string_view fingerprint_hex);

using RemovedRows = base::Result<std::vector<identity::KnownHostView>, CommandError>;

// The blocking job (its result optional only because asio wants a default-constructible one).
inline asio::awaitable<std::optional<RemovedRows>> remove_known_host_job(std::shared_ptr<identity::SettingsAccess> app,
                                                                         identity::Fingerprint fingerprint) {
    co_return identity::remove_known_host_blocking(*app, fingerprint);
}

// `blocking` is the executor of the runtime's blocking pool. A job that ends without a result
// (it threw) becomes the internal command error, logged as "iç hata: {}".
template <class BlockingExecutor>
asio::awaitable<base::Result<std::string, CommandError>> known_host_remove_async(std::shared_ptr<identity::SettingsAccess> app,
                                                                           std::string fingerprint_hex,
                                                                           BlockingExecutor blocking) {
    auto fingerprint = identity::read_fingerprint_argument(fingerprint_hex);
    if (!fingerprint) co_return base::Err{CommandError{"invalid", "Cihazın kimlik bilgisi geçersiz."}};
    std::optional<RemovedRows> rows;
    std::string failure;
    try {
        // The job is made as a named value first: a coroutine built inside the co_await
        // expression is destroyed twice by g++ 12.
        auto job = remove_known_host_job(app, *fingerprint);
        rows = co_await asio::co_spawn(blocking, std::move(job), asio::use_awaitable);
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
