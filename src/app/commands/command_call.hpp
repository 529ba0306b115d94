#pragma once
// One call of the page as the command bodies see it, the shapes of their answers, and the hand-off
// of blocking work to the blocking pool (a job that throws becomes the internal error, logged).

#include <asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands/command_arguments.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/shell/app_state.hpp"
#include "base/blocking_work.hpp"
#include "wire/command_error.hpp"

namespace ryn::app::commands {

struct Call {
    std::shared_ptr<shell::AppState> app;
    std::shared_ptr<CommandServices> services;
    std::string_view name;
    nlohmann::json args;
    // The arguments held an object key twice (read where a body must refuse that).
    std::optional<std::string> duplicate_key;
    CommandArguments arguments() { return CommandArguments(name, args); }
    void emit(std::string_view event, std::string payload) const {
        if (services->emit) services->emit(event, std::move(payload));
    }
    // Hosting control once the program installed it; null before (the sharing commands then answer
    // "unavailable"). The copy keeps it alive while the body awaits it.
    std::shared_ptr<hosting::HostingControl> hosting() const {
        std::shared_ptr<hosting::HostingControl> control = app->hosting;
        return control && control->installed() ? control : nullptr;
    }
};

inline constexpr const char* kInternalMessage =
    "Beklenmeyen bir sorun oluştu. Uygulamayı kapatıp yeniden açmayı deneyin.";

// "iç hata: " + the failure's text to "uygulama.log"; kind "internal" with the fixed message.
wire::CommandError internal_error(std::string_view failure);

inline std::string dump_json(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
inline shell::CommandOutcome json_reply(std::string text) { return shell::CommandJson{std::move(text)}; }
inline shell::CommandOutcome null_reply() { return shell::CommandJson{"null"}; }
inline shell::CommandOutcome bool_reply(bool b) { return shell::CommandJson{b ? "true" : "false"}; }
inline shell::CommandOutcome reject(std::string text) { return shell::CommandRejection{std::move(text)}; }

// Runs `work` on the blocking pool and resumes with its value; a job that throws (or is
// abandoned) answers the internal error.
template <class T>
asio::awaitable<base::Result<T, wire::CommandError>> run_blocking(const Call& c, std::function<T()> work) {
    std::optional<T> out;
    std::string failure;
    try {
        auto ex = c.services->blocking ? c.services->blocking : c.services->runtime;
        // Named first: g++ 12 destroys a coroutine built inside the co_await expression twice.
        auto on_pool = base::run_blocking(std::move(ex), std::move(work));
        out.emplace(co_await std::move(on_pool));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "bilinmeyen hata";
    }
    if (out) co_return std::move(*out);
    if (failure.empty()) failure = "iş tamamlanmadı";
    co_return base::Err{internal_error(failure)};
}

}  // namespace ryn::app::commands
