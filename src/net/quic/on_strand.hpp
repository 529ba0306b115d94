// Runs a handle's asynchronous operation on its endpoint's strand; shared by the endpoint,
// connection and stream handles.

#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>

#include "net/quic/endpoint_core.hpp"

namespace ryn::net::quic::detail {

// The caller's cancellation on its way to an operation running on the endpoint's strand.
struct StrandCancel {
    asio::cancellation_signal signal;  // touched on the strand only
    bool done = false;                 // the operation has ended (strand only)
};

// Runs `f` (a coroutine) on the endpoint's strand and resumes the caller on its own executor. The
// caller's cancellation is not emitted from the caller's thread: the operation may be completing
// on the strand at that very moment (a stream woken by the network), and both would touch its
// cancellation slot at once. It is handed to the strand instead, where it is ordered with the
// operation's own steps and dropped once the operation has ended.
template <class T, class F>
asio::awaitable<T> on_strand(std::shared_ptr<EndpointCore> ep, F f) {
    auto cancel = std::make_shared<StrandCancel>();
    auto caller = co_await asio::this_coro::cancellation_state;
    if (caller.slot().is_connected()) {
        caller.slot().assign([strand = ep->strand, cancel](asio::cancellation_type type) {
            asio::post(strand, [cancel, type] {
                if (!cancel->done) cancel->signal.emit(type);
            });
        });
    }
    auto token = asio::bind_cancellation_slot(cancel->signal.slot(), asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
        auto wrapped = [f = std::move(f), cancel]() mutable -> asio::awaitable<void> {
            struct Ended {
                StrandCancel& c;
                ~Ended() { c.done = true; }
            } ended{*cancel};
            co_await f();
        };
        co_await asio::co_spawn(ep->strand, std::move(wrapped), token);
    } else {
        // (named, not a temporary inside co_await: g++ 12 destroys such temporaries twice)
        auto wrapped = [f = std::move(f), cancel]() mutable -> asio::awaitable<std::optional<T>> {
            struct Ended {
                StrandCancel& c;
                ~Ended() { c.done = true; }
            } ended{*cancel};
            co_return co_await f();
        };
        auto r = co_await asio::co_spawn(ep->strand, std::move(wrapped), token);
        co_return std::move(*r);
    }
}

}  // namespace ryn::net::quic::detail
