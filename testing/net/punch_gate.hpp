/*
 * Relays UDP between one viewer and a host through two loopback sockets: one faces viewers, the
 * other exchanges datagrams with the host. Two coroutines, one per direction, share the endpoint
 * opened by the latest punch, which decides both who may send inward and where answers go. That
 * shared state has no lock, so the executor must not run the two coroutines in parallel. The
 * object must be owned by a shared_ptr before it is started, and the coroutines then keep it alive
 * until the sockets are closed.
 */
#pragma once
// A UDP filter in front of a host, standing for an address translator or firewall: datagrams from
// a source reach the host only after that source has sent a hole-punching datagram (00 52 50), or
// never when the gate is shut. Answers go back from the gate's own address. One viewer at a time.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace ryn::testing {

class PunchGate : public std::enable_shared_from_this<PunchGate> {
public:
    using udp = asio::ip::udp;
    enum class Mode { punched_sources, shut };

    // Port 0 lets the system pick a free port for each socket; address() reports the front one.
    PunchGate(const asio::any_io_executor& ex, udp::endpoint host, Mode mode)
        : front_(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          back_(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          host_(host),
          mode_(mode) {}

    udp::endpoint address() const { return front_.local_endpoint(); }
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> punches{0};

    void start() {
        auto self = shared_from_this();
        asio::co_spawn(front_.get_executor(), [self]() { return self->inbound(); }, asio::detached);
        asio::co_spawn(front_.get_executor(), [self]() { return self->outbound(); }, asio::detached);
    }
    // Closing cancels the pending receives, which lets both loops end and release their
    // references.
    void stop() {
        asio::error_code ec;
        front_.close(ec);
        back_.close(ec);
    }

private:
    asio::awaitable<void> inbound() {
        auto keep = shared_from_this();
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buf), from,
                                                              asio::experimental::as_tuple(asio::use_awaitable));
            // Tested before the error: a closed socket also reports one, and continuing on it
            // would loop forever.
            if (!front_.is_open()) co_return;
            if (ec) continue;
            // The length is compared first, so stale bytes in the reused buffer cannot match. A
            // punch is counted even when shut, and is not forwarded.
            if (n == 3 && std::memcmp(buf.data(), "\x00RP", 3) == 0) {
                ++punches;
                if (mode_ == Mode::punched_sources) {
                    // A later punch from another address or port replaces this one, so the earlier
                    // source's datagrams are dropped from then on.
                    opened_ = from;
                    has_opened_ = true;
                }
                continue;
            }
            if (mode_ == Mode::shut || !has_opened_ || from != opened_) {
                ++dropped;
                continue;
            }
            co_await back_.async_send_to(asio::buffer(buf.data(), n), host_,
                                         asio::experimental::as_tuple(asio::use_awaitable));
        }
    }
    asio::awaitable<void> outbound() {
        auto keep = shared_from_this();
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await back_.async_receive_from(asio::buffer(buf), from,
                                                             asio::experimental::as_tuple(asio::use_awaitable));
            if (!back_.is_open()) co_return;
            // Host datagrams arriving before the first punch are discarded without adding to
            // `dropped`.
            if (ec || !has_opened_) continue;
            co_await front_.async_send_to(asio::buffer(buf.data(), n), opened_,
                                          asio::experimental::as_tuple(asio::use_awaitable));
        }
    }

    udp::socket front_;
    udp::socket back_;
    udp::endpoint host_;
    Mode mode_;
    udp::endpoint opened_;
    bool has_opened_ = false;
};

}  // namespace ryn::testing
