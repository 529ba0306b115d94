#pragma once
// Between QUIC clients and a server: an attempt that answers the server's Retry and then goes
// silent. Toward the server it passes, from `source` (the address the server sees), the first
// datagram of each destination connection ID only: the client's first Initial, then its Initial
// with the Retry's token; its retransmissions and its closing go no further. Back to the clients
// it passes the server's Retries only. So the server holds an attempt that proved its address
// and is never heard from again, for two datagrams of the client's. Given a span of lateness, the
// answer to each Retry is held back for a time within it (spread evenly over the span, in turn),
// as a client that makes its round trip look long would.

#include <asio/ip/udp.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <thread>
#include <vector>

namespace ryn::testing {

class RetryOnlyPath {
public:
    explicit RetryOnlyPath(asio::ip::udp::endpoint server,
                           asio::ip::address source = asio::ip::make_address("127.0.0.1"),
                           asio::ip::address front_at = asio::ip::make_address("127.0.0.1"),
                           std::chrono::milliseconds late_from = {}, std::chrono::milliseconds late_to = {})
        : server_(std::move(server)), front_(socket_on(front_at)), back_(socket_on(source)), late_from_(late_from),
          late_to_(std::max(late_from, late_to)) {
        thread_ = std::thread([this] { run(); });
    }
    ~RetryOnlyPath() {
        stop_ = true;
        thread_.join();
        ::close(front_);
        ::close(back_);
    }
    RetryOnlyPath(const RetryOnlyPath&) = delete;
    RetryOnlyPath& operator=(const RetryOnlyPath&) = delete;

    // Where the clients send.
    asio::ip::udp::endpoint address() const { return local(front_); }
    // Retries passed back to a client.
    std::size_t retries() const { return retries_; }
    // Datagrams passed on to the server.
    std::size_t passed() const { return passed_; }

private:
    static int socket_on(const asio::ip::address& at) {
        const int fd = ::socket(at.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const asio::ip::udp::endpoint e(at, 0);
        (void)::bind(fd, e.data(), static_cast<socklen_t>(e.size()));
        return fd;
    }
    static asio::ip::udp::endpoint local(int fd) {
        asio::ip::udp::endpoint e;
        socklen_t len = static_cast<socklen_t>(e.capacity());
        ::getsockname(fd, e.data(), &len);
        return e;
    }
    using Id = std::string;  // a connection ID's bytes
    // A long header's destination and source connection IDs (empty when the datagram is short).
    static std::pair<Id, Id> ids(const std::uint8_t* d, std::size_t n) {
        if (n < 7 || !(d[0] & 0x80)) return {};
        const std::size_t dlen = d[5];
        if (6 + dlen + 1 > n) return {};
        const std::size_t slen = d[6 + dlen];
        if (6 + dlen + 1 + slen > n) return {Id(d + 6, d + 6 + dlen), Id()};
        return {Id(d + 6, d + 6 + dlen), Id(d + 7 + dlen, d + 7 + dlen + slen)};
    }
    static bool is_retry(const std::uint8_t* d, std::size_t n) {
        if (n < 5 || !(d[0] & 0x80)) return false;
        const std::uint32_t version = (std::uint32_t{d[1]} << 24) | (std::uint32_t{d[2]} << 16) |
                                      (std::uint32_t{d[3]} << 8) | std::uint32_t{d[4]};
        const unsigned type = (d[0] >> 4) & 3;
        if (version == 0x6b3343cf) return type == 0;  // version 2 numbers its packet types anew
        return version != 0 && type == 3;
    }

    using Clock = std::chrono::steady_clock;
    struct Held {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };

    void pass_on(const std::uint8_t* d, std::size_t n) {
        (void)::sendto(back_, d, n, 0, server_.data(), static_cast<socklen_t>(server_.size()));
        ++passed_;
    }

    void run() {
        std::vector<std::uint8_t> buf(65536);
        std::unordered_set<Id> seen;                                // destination IDs already passed on
        std::unordered_map<Id, asio::ip::udp::endpoint> client_of;  // a client's source ID: where it is
        std::unordered_set<Id> answers;                             // IDs the server's Retries gave
        std::deque<Held> held;                                      // answers held back, the soonest due first
        std::uint64_t turn = 0;
        while (!stop_) {
            const auto now = Clock::now();
            while (!held.empty() && held.front().due <= now) {
                pass_on(held.front().bytes.data(), held.front().bytes.size());
                held.pop_front();
            }
            int wait_ms = 20;
            if (!held.empty())
                wait_ms = std::clamp<int>(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(held.front().due - now).count()), 0, 20);
            pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (::poll(p, 2, wait_ms) <= 0) continue;
            if (p[0].revents & POLLIN) {
                asio::ip::udp::endpoint client;
                socklen_t len = static_cast<socklen_t>(client.capacity());
                const auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, client.data(), &len);
                if (n > 0) {
                    auto [dcid, scid] = ids(buf.data(), static_cast<std::size_t>(n));
                    if (!scid.empty()) client_of[scid] = client;
                    if (!dcid.empty() && seen.insert(dcid).second) {
                        if (late_to_.count() > 0 && answers.erase(dcid)) {
                            const auto span = late_to_ - late_from_;
                            const auto late = late_from_ + (span.count() > 0 ? std::chrono::milliseconds((turn++ * 97) % span.count())
                                                                            : std::chrono::milliseconds(0));
                            Held h{Clock::now() + late, std::vector<std::uint8_t>(buf.data(), buf.data() + n)};
                            // Kept in the order they fall due.
                            auto at = std::upper_bound(held.begin(), held.end(), h.due,
                                                       [](Clock::time_point t, const Held& x) { return t < x.due; });
                            held.insert(at, std::move(h));
                        } else {
                            pass_on(buf.data(), static_cast<std::size_t>(n));
                        }
                    }
                }
            }
            if (p[1].revents & POLLIN) {
                const auto n = ::recv(back_, buf.data(), buf.size(), 0);
                if (n > 0 && is_retry(buf.data(), static_cast<std::size_t>(n))) {
                    const auto [to_id, given] = ids(buf.data(), static_cast<std::size_t>(n));
                    const auto to = client_of.find(to_id);
                    if (to != client_of.end()) {
                        if (!given.empty()) answers.insert(given);
                        (void)::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, to->second.data(),
                                       static_cast<socklen_t>(to->second.size()));
                        ++retries_;
                    }
                }
            }
        }
    }

    asio::ip::udp::endpoint server_;
    int front_, back_;
    std::chrono::milliseconds late_from_, late_to_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> retries_{0}, passed_{0};
    std::thread thread_;
};

}  // namespace ryn::testing
