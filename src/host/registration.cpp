#include "host/registration.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/task_fault.hpp"

namespace ryn::host {

asio::awaitable<void> supervise_registration(RegistrationTask task, rendezvous::RegistrationParams params,
                                             std::shared_ptr<RegistrationError> error,
                                             std::shared_ptr<base::WatchCell<bool>> done) {
    const auto ex = co_await asio::this_coro::executor;
    auto state = params.state;
    // The task runs on its own; its end (normal or by a fault) comes back over a channel.
    using Outcome = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    auto outcome = std::make_shared<Outcome>(ex, 1);
    auto running = task(std::move(params));
    asio::co_spawn(ex, std::move(running), [outcome, report = base::report_task_faults()](std::exception_ptr e) {
        report(e);
        outcome->try_send(asio::error_code{}, e == nullptr);
    });
    auto [ec, normal] = co_await outcome->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || !normal) {
        error->set(std::string(kRegistrationErrorText));
        state->set(RegistrationState{RegistrationState::Kind::Failed, {}, kRegistrationFailedText});
    }
    state->close();  // the last sender is gone: readers keep the last value
    done->set(true);
}

}  // namespace ryn::host
