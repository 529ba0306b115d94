#pragma once
// A slow path between UDP clients and a server: every datagram, either way, arrives `one_way`
// after it was sent, as over a long or congested line. The server sees the clients as `source`
// (port of the path's own); clients send to address(). For tests of clients far away.

#include <asio/ip/udp.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

namespace ryn::testing {

class DelayPath {
public:
    DelayPath(asio::ip::udp::endpoint server, std::chrono::milliseconds one_way,
              asio::ip::address source = asio::ip::make_address("127.0.0.1"))
        : server_(std::move(server)), one_way_(one_way), front_(socket_on(asio::ip::make_address("127.0.0.1"))),
          back_(socket_on(source)) {
        thread_ = std::thread([this] { run(); });
    }
    ~DelayPath() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    DelayPath(const DelayPath&) = delete;
    DelayPath& operator=(const DelayPath&) = delete;

    asio::ip::udp::endpoint address() const {
        asio::ip::udp::endpoint e;
        socklen_t len = static_cast<socklen_t>(e.capacity());
        ::getsockname(front_, e.data(), &len);
        return e;
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        int fd;
        asio::ip::udp::endpoint to;
        std::vector<std::uint8_t> bytes;
    };

    static int socket_on(const asio::ip::address& at) {
        const int fd = ::socket(at.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const asio::ip::udp::endpoint e(at, 0);
        (void)::bind(fd, e.data(), static_cast<socklen_t>(e.size()));
        return fd;
    }

    void run() {
        std::vector<std::uint8_t> buf(65536);
        std::deque<Held> held;  // due in the order sent: one delay for all
        asio::ip::udp::endpoint client;
        while (!stop_) {
            while (!held.empty() && held.front().due <= Clock::now()) {
                const auto& h = held.front();
                (void)::sendto(h.fd, h.bytes.data(), h.bytes.size(), 0, h.to.data(), static_cast<socklen_t>(h.to.size()));
                held.pop_front();
            }
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(p, 2, 2) <= 0) continue;
            if (p[0].revents & POLLIN) {
                socklen_t len = static_cast<socklen_t>(client.capacity());
                const auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, client.data(), &len);
                if (n > 0) held.push_back({Clock::now() + one_way_, back_, server_, {buf.begin(), buf.begin() + n}});
            }
            if (p[1].revents & POLLIN) {
                const auto n = ::recv(back_, buf.data(), buf.size(), 0);
                if (n > 0) held.push_back({Clock::now() + one_way_, front_, client, {buf.begin(), buf.begin() + n}});
            }
        }
    }

    asio::ip::udp::endpoint server_;
    std::chrono::milliseconds one_way_;
    int front_, back_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ryn::testing
