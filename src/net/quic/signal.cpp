// Wake-ups of coroutines waiting on the endpoint's strand.

#include "net/quic/signal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

namespace ryn::net::quic::detail {

Signal::Signal(const Strand& strand) : timer_(strand) { timer_.expires_at(asio::steady_timer::time_point::max()); }

asio::awaitable<void> Signal::wait() {
    // Counted down only when the wait comes back, never from a frame destroyed at shutdown, when
    // the signal may be gone already; a count left over only costs a needless cancel.
    ++waiting_;
    (void)co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    --waiting_;
    // A wake-up also ends the wait with operation_aborted; only the caller's cancellation counts.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(asio::error::operation_aborted);
}

void Signal::notify() {
    if (waiting_ > 0) timer_.cancel();
}

}  // namespace ryn::net::quic::detail
