/*
 * Carries UDP datagrams between the two sides of each session, with one socket per session and one
 * thread for all of them. `open` binds the socket, draws the tokens and registers the descriptor
 * with epoll under the session's id; `run` turns each event back into a session through the map
 * and hands it to `forward`, which learns addresses and sends. The mutex guards the map and the
 * callbacks, while a session's legs belong to the relay thread alone and what other threads ask
 * about is atomic. Sessions are shared pointers, so one closed during forwarding keeps its socket
 * until that pass ends.
 */
#include "rendezvous/server/relay.hpp"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "net/datagram/joined_datagrams.hpp"
#include "rendezvous/server/source_counts.hpp"

namespace ryn::rendezvous::server {

namespace {

constexpr std::size_t kBatch = 32;
constexpr std::size_t kMaxDatagram = 65536;
constexpr std::size_t kPrimeSize = 20;  // "RYNR" and a 16-byte token
// One joined send: at most the kernel's number of datagrams, and what fits in one IP packet.
constexpr std::size_t kMaxJoined = net::datagram::kMaxJoined;
// With datagrams of 1452 bytes this limit allows 44 in one send (63888 bytes); a 45th would make
// 65340.
constexpr std::size_t kMaxJoinedBytes = 65000;
// Datagrams larger than a session's packets are never joined: a joined send may not be split
// into IP fragments, and a refusal would end joining for every session.
constexpr std::size_t kMaxJoinedDatagram = 1452;

struct Leg {
    sockaddr_storage addr{};
    socklen_t len = 0;
    bool known = false;
};

// Compares the whole socket address, port included. A side whose port changes stops matching until
// it primes again.
bool same_address(const sockaddr_storage& a, socklen_t alen, const Leg& leg) {
    return leg.known && alen == leg.len && std::memcmp(&a, &leg.addr, alen) == 0;
}

// The IP address of a datagram's sender, IPv4-mapped IPv6 addresses as IPv4.
asio::ip::address ip_of(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET6) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &s6->sin6_addr, 16);
        const asio::ip::address_v6 v6(b);
        if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
        return v6;
    }
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &s4->sin_addr, 4);
    return asio::ip::address_v4(b);
}

// Returns a non-blocking descriptor that the caller must close, or -1 with nothing left open. Port
// 0 lets the kernel choose; `port_of` then finds out which one it took.
int bind_socket(const asio::ip::address& ip, std::uint16_t port) {
    const int family = ip.is_v6() ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The results of both calls are ignored: the kernel may grant less, and the socket still works
    // with smaller buffers.
    int size = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Received datagrams of one sender may come joined (each of them whole, all of one size but
    // the last), and go out joined the same way: the kernel keeps their bounds, the relay makes
    // one pass per batch instead of one per datagram. Where the kernel cannot, nothing changes.
    net::datagram::receive_joined(fd);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (ip.is_v6()) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        const auto bytes = ip.to_v6().to_bytes();
        std::memcpy(&s6->sin6_addr, bytes.data(), 16);
        len = sizeof(sockaddr_in6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        const auto bytes = ip.to_v4().to_bytes();
        std::memcpy(&s4->sin_addr, bytes.data(), 4);
        len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

// In every pair, index 0 is the host and 1 the viewer. `legs` has no lock and no atomics, so only
// `forward` may touch it; other threads learn about it through `primed`.
struct UdpRelay::Session {
    std::uint64_t id = 0;
    int fd = -1;
    RelayToken tokens[2]{};  // 0: host, 1: viewer
    std::optional<asio::ip::address> owners[2];  // where each side's token may come from
    Leg legs[2];
    std::atomic<std::uint64_t> carried[2]{0, 0};  // datagrams forwarded from each side
    std::atomic<bool> primed[2]{false, false};    // each side's leg known
    std::chrono::steady_clock::time_point granted{};
    // Written by the forwarding thread, read by the server when it looks for dead sessions.
    std::atomic<std::chrono::steady_clock::time_point> last_activity;
    // The socket closes with the last shared pointer, so its descriptor number cannot be reused
    // for another socket while `forward` still works on it.
    ~Session() {
        if (fd >= 0) ::close(fd);
    }
};

UdpRelay::UdpRelay(RelayOptions options) : options_(std::move(options)) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Zero marks the wake descriptor. Session ids start at 1, so the two cannot be confused.
    ev.data.u64 = 0;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    // Started last, since the thread uses both descriptors at once.
    thread_ = std::thread([this] { run(); });
}

// The flag is set before the write, so the woken thread sees it and leaves its loop. The join
// comes before the map is cleared and the descriptors are closed, because the thread uses them
// until then.
UdpRelay::~UdpRelay() {
    stop_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
    {
        std::lock_guard lock(mutex_);
        sessions_.clear();
    }
    ::close(wake_fd_);
    ::close(epoll_fd_);
}

std::chrono::steady_clock::time_point UdpRelay::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// The mutex is held from the count to the insertion, so two calls at once cannot both take the
// last place. Every failure, whether of the limit, the ports or epoll, is reported as `Full`.
base::Result<RelayOpened, RelayError> UdpRelay::open(std::optional<asio::ip::address> host_ip,
                                               std::optional<asio::ip::address> viewer_ip) {
    std::lock_guard lock(mutex_);
    if (sessions_.size() >= options_.max_sessions) return base::Err{RelayError::Full};
    int fd = -1;
    if (options_.first_port == 0) {
        fd = bind_socket(options_.bind_ip, 0);
    } else {
        // The counter is wider than a port: with `last_port` 65535, a 16-bit one would wrap to 0
        // and never pass the end.
        for (std::uint32_t p = options_.first_port; p <= options_.last_port && fd < 0; ++p) {
            fd = bind_socket(options_.bind_ip, static_cast<std::uint16_t>(p));
        }
    }
    if (fd < 0) return base::Err{RelayError::Full};
    auto s = std::make_shared<Session>();
    s->id = next_id_++;
    s->fd = fd;
    randombytes_buf(s->tokens[0].data(), s->tokens[0].size());
    randombytes_buf(s->tokens[1].data(), s->tokens[1].size());
    if (host_ip) s->owners[0] = plain_address(*host_ip);
    if (viewer_ip) s->owners[1] = plain_address(*viewer_ip);
    // The grant counts as the first activity, so `quiet_for` has a starting point before any
    // datagram arrives.
    s->last_activity = now();
    s->granted = s->last_activity.load();
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the id and not a pointer, so an event for a session that has since been
    // removed just finds nothing in the map.
    ev.data.u64 = s->id;
    // A datagram may arrive before the session is in the map, but the relay thread needs the mutex
    // to look it up and so waits for the insertion. On failure `s` goes out of scope and closes
    // the socket.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return base::Err{RelayError::Full};
    sessions_[s->id] = s;
    return RelayOpened{s->id, port_of(fd), s->tokens[0], s->tokens[1]};
}

// `gone` outlives the lock, so the socket is closed after the mutex is released, or later if
// `forward` still holds the session. An unknown id is ignored, and `on_closed_` is not called for
// a session closed this way.
void UdpRelay::close(std::uint64_t relay_id) {
    std::shared_ptr<Session> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(relay_id);
        if (it == sessions_.end()) return;
        gone = std::move(it->second);
        sessions_.erase(it);
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, gone->fd, nullptr);
    }
}

std::size_t UdpRelay::active() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

std::optional<std::chrono::steady_clock::duration> UdpRelay::quiet_for(std::uint64_t relay_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(relay_id);
    if (it == sessions_.end()) return std::nullopt;
    return now() - it->second->last_activity.load();
}

bool UdpRelay::carried_both_ways(std::uint64_t relay_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(relay_id);
    return it != sessions_.end() && it->second->carried[0].load() > 0 && it->second->carried[1].load() > 0;
}

bool UdpRelay::primed(std::uint64_t relay_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(relay_id);
    return it != sessions_.end() && it->second->primed[0].load() && it->second->primed[1].load();
}

// Each counter is loaded on its own, so the figures may come from slightly different moments while
// the relay is forwarding.
RelayStats UdpRelay::stats() const {
    return {datagrams_.load(), bytes_.load(), primes_.load(), dropped_.load(), refused_primes_.load(), oversize_.load()};
}

void UdpRelay::on_closed(std::function<void(std::uint64_t)> callback) {
    std::lock_guard lock(mutex_);
    on_closed_ = std::move(callback);
}

// `forward` copies the tap once at its start, so a pass already under way goes on with the old
// one.
void UdpRelay::set_tap(std::function<void(std::span<const std::uint8_t>)> tap) {
    std::lock_guard lock(mutex_);
    tap_ = std::move(tap);
}

// Each round receives a batch, splits it into datagrams, takes the priming ones, groups the rest
// into runs and sends the runs. It runs without the mutex except to copy the tap.
void UdpRelay::forward(Session& s) {
    // 32 slots of 65536 bytes, 2 MiB kept between calls. The gather lists point into it, so a
    // round must finish sending before the next one receives.
    static thread_local std::vector<std::uint8_t> storage(kBatch * kMaxDatagram);
    // Runs of datagrams to send: consecutive datagrams to one leg, all of one size but the last,
    // go out in one joined send even when they arrived one by one (each keeps its own piece of
    // the gather list, so nothing is copied). Each run's pieces are out_iov[first, first + pieces).
    struct Run {
        std::size_t first = 0;
        std::size_t count = 0;  // datagrams
        std::size_t pieces = 0;  // of out_iov
        std::size_t bytes = 0;
        std::size_t size = 0;  // of each datagram but the last
        int to = -1;
        bool open = false;  // a further datagram of `size` may join
        alignas(cmsghdr) char control[net::datagram::kSendControlSpace];
    };
    static thread_local std::vector<Run> runs;
    static thread_local std::vector<iovec> out_iov;
    static thread_local std::vector<mmsghdr> out_msgs;
    mmsghdr in[kBatch]{};
    iovec iov[kBatch]{};
    sockaddr_storage from[kBatch]{};
    alignas(cmsghdr) char in_control[kBatch][net::datagram::kReceiveControlSpace];
    std::function<void(std::span<const std::uint8_t>)> tap;
    {
        std::lock_guard lock(mutex_);
        tap = tap_;
    }
    // Bounded so that one busy session cannot hold the thread: after 64 batches of 32 the others
    // get their turn. The epoll registration is level-triggered, so whatever is left is reported
    // again.
    for (int round = 0; round < 64; ++round) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            iov[i] = {storage.data() + i * kMaxDatagram, kMaxDatagram};
            // Rebuilt every round, because the kernel overwrites the name and control lengths with
            // what it received.
            in[i].msg_hdr = {};
            in[i].msg_hdr.msg_iov = &iov[i];
            in[i].msg_hdr.msg_iovlen = 1;
            in[i].msg_hdr.msg_name = &from[i];
            in[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            in[i].msg_hdr.msg_control = in_control[i];
            in[i].msg_hdr.msg_controllen = sizeof in_control[i];
        }
        const int n = ::recvmmsg(s.fd, in, kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        runs.clear();
        out_iov.clear();
        std::uint64_t forwarded = 0, forwarded_bytes = 0, dropped = 0, primes = 0, refused_primes = 0, oversize = 0;
        std::uint64_t carried[2] = {0, 0};
        bool active = false;  // something came from a side's own address
        const bool join = gso_.load(std::memory_order_relaxed);
        auto close_run = [&] {
            if (!runs.empty()) runs.back().open = false;
        };
        for (int i = 0; i < n; ++i) {
            auto* data = static_cast<std::uint8_t*>(iov[i].iov_base);
            const std::size_t len = in[i].msg_len;
            const socklen_t alen = in[i].msg_hdr.msg_namelen;
            const std::size_t seg = net::datagram::received_datagram_size(in[i].msg_hdr, len);
            // A 3000-byte arrival with a datagram size of 1200 is taken as 1200, 1200 and 600. An
            // empty datagram never enters the loop, so it is neither forwarded nor counted.
            for (std::size_t off = 0; off < len; off += seg) {
                std::uint8_t* d = data + off;
                const std::size_t dlen = std::min(seg, len - off);
                if (dlen == kPrimeSize && std::memcmp(d, "RYNR", 4) == 0) {
                    int matched = -1;
                    for (int leg = 0; leg < 2; ++leg) {
                        // Compares in constant time, and both tokens are always checked, so the
                        // timing does not tell how much of a guess was right. With no match the
                        // datagram goes on below like any other.
                        if (sodium_memcmp(d + 4, s.tokens[leg].data(), 16) == 0) matched = leg;
                    }
                    if (matched >= 0) {
                        if (s.owners[matched] && ip_of(from[i]) != *s.owners[matched]) {
                            // The right token from the wrong place: a forged or stolen one.
                            ++refused_primes;
                            close_run();
                            continue;
                        }
                        std::memcpy(&s.legs[matched].addr, &from[i], alen);
                        s.legs[matched].len = alen;
                        s.legs[matched].known = true;
                        s.primed[matched] = true;
                        ++primes;
                        // Priming counts as activity too, so a side that only repeats its priming
                        // datagram keeps a fully primed session from going idle.
                        active = true;
                        close_run();  // a new leg address applies from here on
                        continue;
                    }
                }
                int to = -1;
                if (same_address(from[i], alen, s.legs[0])) to = 1;
                else if (same_address(from[i], alen, s.legs[1])) to = 0;
                if (to < 0) {
                    ++dropped;
                    close_run();
                    continue;
                }
                // Set before the size check: an oversize datagram from a known leg is dropped, but
                // still shows that the side is alive.
                active = true;
                if (dlen > options_.max_datagram) {
                    ++oversize;
                    ++dropped;
                    close_run();
                    continue;
                }
                if (!s.legs[to].known) {
                    ++dropped;
                    close_run();
                    continue;
                }
                // `1 - to` is the sender: a datagram going to the viewer (1) counts for the host
                // (0).
                ++carried[1 - to];
                if (tap) tap(std::span<const std::uint8_t>(d, dlen));
                Run* run = runs.empty() ? nullptr : &runs.back();
                // The kernel cuts a joined send at one fixed size, so only the last datagram may
                // be shorter. Sizes 1200, 1200, 500, 1200 give two runs: the first three together,
                // closed by the 500, and then the last alone.
                const bool joins = join && run != nullptr && run->open && run->to == to && dlen <= run->size &&
                                   run->size <= kMaxJoinedDatagram &&
                                   run->count < kMaxJoined && run->bytes + dlen <= kMaxJoinedBytes;
                if (!joins) {
                    close_run();
                    run = &runs.emplace_back();
                    run->first = out_iov.size();
                    run->size = dlen;
                    run->to = to;
                    run->open = true;
                }
                // The count check keeps a new run from extending the previous run's piece, even
                // when the bytes are adjacent. A piece therefore always holds whole datagrams of
                // one run, which the one-by-one fallback below relies on.
                if (run->count > 0 && static_cast<std::uint8_t*>(out_iov.back().iov_base) + out_iov.back().iov_len == d) {
                    out_iov.back().iov_len += dlen;  // joined on arrival: one piece for all of them
                } else {
                    out_iov.push_back({d, dlen});
                    ++run->pieces;
                }
                ++run->count;
                run->bytes += dlen;
                if (dlen < run->size) run->open = false;  // a shorter datagram ends a run
                ++forwarded;
                forwarded_bytes += dlen;
            }
        }
        if (active) s.last_activity = now();
        s.carried[0] += carried[0];
        s.carried[1] += carried[1];
        primes_ += primes;
        refused_primes_ += refused_primes;
        oversize_ += oversize;
        // Counted before the send, so a datagram that the kernel then refuses shows up in
        // `dropped_` as well.
        datagrams_ += forwarded;
        bytes_ += forwarded_bytes;
        out_msgs.resize(runs.size());
        for (std::size_t k = 0; k < runs.size(); ++k) {
            auto& h = out_msgs[k].msg_hdr;
            h = {};
            out_msgs[k].msg_len = 0;
            // Runs keep an index, and the pointer is made only now: `out_iov` may have moved its
            // storage while it grew.
            h.msg_iov = out_iov.data() + runs[k].first;
            h.msg_iovlen = runs[k].pieces;
            h.msg_name = &s.legs[runs[k].to].addr;
            h.msg_namelen = s.legs[runs[k].to].len;
            // Only runs of two or more get a control message, so a non-zero control length marks a
            // joined send in the error handling below.
            if (runs[k].count > 1) net::datagram::set_joined_size(h, runs[k].control, static_cast<std::uint16_t>(runs[k].size));
        }
        // The kernel may take only some of the messages; the loop goes on from the first one not
        // taken.
        for (std::size_t sent = 0; sent < out_msgs.size();) {
            const int r = ::sendmmsg(s.fd, out_msgs.data() + sent, static_cast<unsigned>(out_msgs.size() - sent), MSG_DONTWAIT);
            if (r > 0) {
                sent += static_cast<std::size_t>(r);
                continue;
            }
            auto& failed = out_msgs[sent].msg_hdr;
            if (r < 0 && failed.msg_controllen > 0 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
                // The path cannot send joined datagrams: this run goes one by one, later ones
                // are never joined.
                gso_.store(false, std::memory_order_relaxed);
                const std::size_t size = net::datagram::joined_size(failed);
                for (std::size_t k = 0; k < failed.msg_iovlen; ++k) {
                    const auto* piece = static_cast<const std::uint8_t*>(failed.msg_iov[k].iov_base);
                    const std::size_t piece_len = failed.msg_iov[k].iov_len;
                    // Cuts the piece back into its datagrams: 3000 bytes at size 1200 go out as
                    // 1200, 1200 and 600.
                    for (std::size_t off = 0; off < piece_len; off += size) {
                        if (::sendto(s.fd, piece + off, std::min(size, piece_len - off), MSG_DONTWAIT,
                                     static_cast<const sockaddr*>(failed.msg_name), failed.msg_namelen) < 0)
                            ++dropped;
                    }
                }
                ++sent;
                continue;
            }
            // The kernel's buffer is full: UDP may drop.
            for (std::size_t k = sent; k < runs.size(); ++k) dropped += runs[k].count;
            // Waiting for room instead would hold up every other session, as they share this
            // thread.
            break;
        }
        dropped_ += dropped;
        // A batch that was not full means the socket was emptied, which saves one more receive
        // call.
        if (n < static_cast<int>(kBatch)) return;
    }
}

void UdpRelay::run() {
    epoll_event events[64];
    auto last_sweep = std::chrono::steady_clock::now();  // sweeps go by the real time
    while (!stop_) {
        // The timeout of 100 ms keeps the sweeps going when no traffic arrives. An error returns
        // -1, and the loop over events is then skipped.
        const int n = ::epoll_wait(epoll_fd_, events, 64, 100);
        for (int i = 0; i < n; ++i) {
            // Copied out: the kernel's event record is packed, so a reference into it is misaligned.
            const std::uint64_t id = events[i].data.u64;
            // The wake event only interrupts the wait; `stop_` is what ends the loop.
            if (id == 0) continue;
            std::shared_ptr<Session> s;
            {
                std::lock_guard lock(mutex_);
                auto it = sessions_.find(id);
                if (it != sessions_.end()) s = it->second;
            }
            // Called without the mutex, so `open` and `close` need not wait for a whole pass; `s`
            // keeps the session alive meanwhile.
            if (s) forward(*s);
        }
        const auto real_now = std::chrono::steady_clock::now();
        if (real_now - last_sweep < std::chrono::milliseconds(100)) continue;
        last_sweep = real_now;
        // Session ages go by the configured clock, the same one that stamped `granted` and
        // `last_activity`. If that clock jumps ahead, the next sweep notices.
        const auto now = this->now();
        std::vector<std::uint64_t> idle;
        std::function<void(std::uint64_t)> callback;
        {
            std::lock_guard lock(mutex_);
            for (auto it = sessions_.begin(); it != sessions_.end();) {
                const auto& s = *it->second;
                // With a timeout of 5 s, a session that only the host has primed is closed by the
                // first sweep after that, however much the host keeps sending.
                const bool unprimed = !(s.primed[0].load() && s.primed[1].load()) && now - s.granted > options_.prime_timeout;
                if (unprimed || now - s.last_activity.load() > options_.idle_timeout) {
                    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
                    idle.push_back(it->first);
                    it = sessions_.erase(it);
                } else {
                    ++it;
                }
            }
            callback = on_closed_;
        }
        // Called after unlocking, so the callback may use the relay's own methods without
        // deadlock. The sessions have already left the map by then, so `quiet_for` returns nothing
        // for them.
        if (callback) {
            for (auto id : idle) callback(id);
        }
    }
}

}  // namespace ryn::rendezvous::server
