#pragma once
// A loopback UDP relay between one viewer and a host that can drop a share of the packets going
// to the viewer: a lossy path for tests of the host's rate control, or (all dropped) a viewer that
// stops hearing the host. The host sees the viewer at `from`.

#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <memory>
#include <random>

namespace ryn::testing {

class LossyUdpProxy : public std::enable_shared_from_this<LossyUdpProxy> {
public:
    using udp = asio::ip::udp;

    LossyUdpProxy(const asio::any_io_executor& ex, udp::endpoint host,
                  asio::ip::address from = asio::ip::make_address("127.0.0.1"))
        : front_(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          back_(ex, udp::endpoint(from, 0)),
          host_(host) {}

    udp::endpoint address() const { return front_.local_endpoint(); }
    // Share of packets towards the viewer that are dropped, in percent.
    std::atomic<int> drop_percent{0};
    std::atomic<std::uint64_t> dropped{0};

    void start() {
        asio::co_spawn(front_.get_executor(), self()->viewer_to_host(), asio::detached);
        asio::co_spawn(front_.get_executor(), self()->host_to_viewer(), asio::detached);
    }
    void stop() {
        asio::error_code ec;
        front_.close(ec);
        back_.close(ec);
    }

private:
    std::shared_ptr<LossyUdpProxy> self() { return shared_from_this(); }

    asio::awaitable<void> viewer_to_host() {
        auto keep = self();
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buf), from,
                                                              asio::experimental::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted || !front_.is_open()) co_return;
            if (ec) continue;
            viewer_ = from;
            has_viewer_ = true;
            co_await back_.async_send_to(asio::buffer(buf.data(), n), host_,
                                         asio::experimental::as_tuple(asio::use_awaitable));
        }
    }

    asio::awaitable<void> host_to_viewer() {
        auto keep = self();
        std::vector<std::uint8_t> buf(65536);
        std::mt19937 rng(12345);
        std::uniform_int_distribution<int> pct(0, 99);
        for (;;) {
            udp::endpoint from;
            auto [ec, n] = co_await back_.async_receive_from(asio::buffer(buf), from,
                                                             asio::experimental::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted || !back_.is_open()) co_return;
            if (ec || !has_viewer_) continue;
            if (pct(rng) < drop_percent.load()) {
                ++dropped;
                continue;
            }
            co_await front_.async_send_to(asio::buffer(buf.data(), n), viewer_,
                                          asio::experimental::as_tuple(asio::use_awaitable));
        }
    }

    udp::socket front_;  // the viewer talks to this
    udp::socket back_;   // this talks to the host
    udp::endpoint host_;
    udp::endpoint viewer_;
    bool has_viewer_ = false;
};

}  // namespace ryn::testing
