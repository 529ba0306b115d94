#pragma once
// Internet reachability of a running host: the registration with the rendezvous server runs as a
// task beside the accept loop, on the host's own endpoint, under a supervisor that turns an
// unexpected end into a visible failure. The registration task itself belongs to the rendezvous
// client; the host takes it as a function.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async_tools.hpp"
#include "host/admission/net_address.hpp"
#include "identity/fingerprint.hpp"
#include "net/quic/endpoint.hpp"

namespace ryn::host {

struct RendezvousConfig {
    std::string server;                    // host name and port
    identity::Fingerprint server_fingerprint{};
};

struct RegistrationState {
    enum class Kind { inactive, active, failed };
    Kind kind = Kind::inactive;
    std::string text;  // failed: the text for the user; active: the task's own description
    friend bool operator==(const RegistrationState&, const RegistrationState&) = default;
};
using RegistrationWatch = WatchCell<RegistrationState>;

struct RegistrationContext {
    quic::EndpointPtr endpoint;
    quic::ClientConfigPtr client_config;
    RendezvousConfig config;
    SocketAddress local_addr;
    std::shared_ptr<RegistrationWatch> state;
    std::shared_ptr<WatchCell<bool>> shutdown;
    std::shared_ptr<WatchCell<std::uint64_t>> relay_activity;
    std::function<void(const SocketAddress&)> register_relay;
};

// Runs until shutdown turns true, then publishes the inactive state and returns.
using RegistrationTask = std::function<asio::awaitable<void>(RegistrationContext)>;

inline constexpr const char* kRegistrationErrorText = "sunucu kaydı görevi beklenmedik biçimde durdu";
inline constexpr const char* kRegistrationFailedText =
    "İnternet üzerinden erişim beklenmedik biçimde durdu.      Paylaşımı durdurup yeniden başlatın.";

struct RegistrationError {
    std::mutex mu;
    std::optional<std::string> text;
};

// Runs the task and, when it ends by an unexpected fault, records the error text and publishes
// the failure state. The registration is not restarted.
asio::awaitable<void> supervise_registration(RegistrationTask task, RegistrationContext context,
                                             std::shared_ptr<RegistrationError> error,
                                             std::shared_ptr<WatchCell<bool>> done);

}  // namespace ryn::host
