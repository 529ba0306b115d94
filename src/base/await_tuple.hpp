#pragma once
// The completion token for awaiting an operation whose failure is a value rather than an
// exception: `auto [ec, n] = co_await socket.async_read_some(buffer, kTuple);`.

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace ryn::base {

inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace ryn::base
