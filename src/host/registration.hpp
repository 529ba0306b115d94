#pragma once
// Internet reachability of a running host: the rendezvous client's registration runs as a task
// beside the accept loop, on the host's own endpoint, under a supervisor that turns an unexpected
// end into a visible failure.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "base/async_tools.hpp"
#include "rendezvous/registration.hpp"

namespace ryn::host {

using rendezvous::RegistrationState;
using rendezvous::RegistrationWatch;
using rendezvous::RendezvousConfig;
// The technical text of the last registration problem, written by the task and by the supervisor.
using RegistrationError = rendezvous::LastProblem;

// The registration task: the rendezvous client's own unless a test puts another in its place.
using RegistrationTask = std::function<asio::awaitable<void>(rendezvous::RegistrationParams)>;

inline constexpr const char* kRegistrationErrorText = "sunucu kaydı görevi beklenmedik biçimde durdu";
inline constexpr const char* kRegistrationFailedText =
    "İnternet üzerinden erişim beklenmedik biçimde durdu.      Paylaşımı durdurup yeniden başlatın.";

// Runs the task and, when it ends by an unexpected fault, records the error text and publishes
// the failure state. The registration is not restarted.
asio::awaitable<void> supervise_registration(RegistrationTask task, rendezvous::RegistrationParams params,
                                             std::shared_ptr<RegistrationError> error,
                                             std::shared_ptr<base::WatchCell<bool>> done);

}  // namespace ryn::host
