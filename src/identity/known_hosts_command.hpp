#pragma once
// The asynchronous form of the known-host removal command: validation on the caller's task, the
// removal itself (which holds the settings lock while the file is written) on the blocking pool.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "identity/known_hosts.hpp"

namespace ryn::identity {

using RemovedRows = Result<std::vector<KnownHostView>, CommandError>;

// The blocking job (its result optional only because asio wants a default-constructible one).
inline asio::awaitable<std::optional<RemovedRows>> remove_known_host_job(std::shared_ptr<SettingsAccess> app,
                                                                         std::string fingerprint_hex) {
    co_return remove_known_host_blocking(*app, fingerprint_hex);
}

// `blocking` is the executor of the runtime's blocking pool. A job that ends without a result
// (it threw) becomes the internal command error, logged as "iç hata: {}".
template <class BlockingExecutor>
asio::awaitable<Result<std::string, CommandError>> known_host_remove_async(std::shared_ptr<SettingsAccess> app,
                                                                           std::string fingerprint_hex,
                                                                           BlockingExecutor blocking) {
    auto normalised = normalise_fingerprint_argument(fingerprint_hex);
    if (!normalised) co_return Err{CommandError{"invalid", "Cihazın kimlik bilgisi geçersiz."}};
    std::optional<RemovedRows> rows;
    std::string failure;
    try {
        // The job is made as a named value first: a coroutine built inside the co_await
        // expression is destroyed twice by g++ 12.
        auto job = remove_known_host_job(app, std::move(*normalised));
        rows = co_await asio::co_spawn(blocking, std::move(job), asio::use_awaitable);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "bilinmeyen hata";
    }
    if (rows && *rows) co_return write_known_host_views_json(**rows);
    if (rows) co_return Err{std::move(*rows).error()};
    co_return Err{command_internal_error(*app, failure)};
}

}  // namespace ryn::identity
