#pragma once
// A host and a viewer QUIC connection over 127.0.0.1 for the file-transfer tests, a temporary
// folder tree, and helpers that read and write file streams the way the other side would.

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <random>

#include "files/digest.hpp"
#include "files/stream_io.hpp"
#include "testing/net/quic_loopback.hpp"
#include "testing/temp_dir.hpp"

namespace ryn::testing {

namespace fs = std::filesystem;

struct QuicPair {
    std::shared_ptr<net::quic::Endpoint> host_ep;
    std::shared_ptr<net::quic::Endpoint> viewer_ep;
    net::quic::ConnectionPtr host;    // the host's side of the connection
    net::quic::ConnectionPtr viewer;  // the viewer's side
};

inline identity::trust::CertVerifier accept_any() {
    return [](std::span<const std::uint8_t>) { return identity::trust::CertCheck{identity::trust::CertVerdict::accept, {}}; };
}

// Connects a fresh viewer endpoint to `host_ep` (or to a new host endpoint).
inline asio::awaitable<QuicPair> connect_pair(std::shared_ptr<net::quic::Endpoint> host_ep = nullptr) {
    auto ex = co_await asio::this_coro::executor;
    static const auto host_id = self_signed("host");
    static const auto viewer_id = self_signed("viewer");
    identity::trust::TransportSettings t = fast_settings();
    t.stream_receive_window = 4u << 20;
    if (!host_ep) {
        auto ep = net::quic::Endpoint::bind(ex, loopback4(),
                                       server_options(server_config(host_id, accept_any(), t)));
        EXPECT_TRUE(ep.has_value());
        host_ep = *ep;
    }
    auto vep = net::quic::Endpoint::bind(ex, loopback4());
    EXPECT_TRUE(vep.has_value());
    auto client = (*vep)->connect(host_ep->local_address(), client_config(viewer_id, accept_any(), t));
    EXPECT_TRUE(client.has_value());
    auto incoming = co_await host_ep->accept();
    EXPECT_TRUE(incoming.has_value());
    auto server = incoming->accept();
    EXPECT_TRUE(server.has_value());
    EXPECT_TRUE(co_await (*server)->established());
    EXPECT_TRUE(co_await (*client)->established());
    co_return QuicPair{host_ep, *vep, *server, *client};
}

inline std::vector<std::uint8_t> pattern_bytes(std::size_t n, unsigned seed = 1) {
    std::vector<std::uint8_t> v(n);
    std::mt19937 gen(seed);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    return v;
}

inline std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    files::Sha256 sha;
    sha.update(bytes);
    const auto d = sha.finish();
    return files::sha256_to_hex(d);
}

inline void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A small tmpfs mounted for one test when the process may mount; unmounted afterwards.
struct SmallTmpfs {
    fs::path path;
    bool mounted = false;
    // `read_only`: an empty file system that nothing may be written to.
    explicit SmallTmpfs(const fs::path& at, std::size_t bytes, bool read_only = false) : path(at) {
        fs::create_directories(at);
        const std::string opts = "size=" + std::to_string(bytes);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, opts.c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
};

// Everything a file stream carries after its header, as the reading side sees it.
struct ReadBody {
    std::vector<std::uint8_t> data;
    std::optional<std::string> trailer;
    std::optional<wire::TransportError> error;
};

inline asio::awaitable<ReadBody> read_body(net::stream::RecvStream& recv, files::TaskClock& clock, bool expect_trailer = true) {
    ReadBody out;
    for (;;) {
        auto chunk = co_await files::read_data_chunk(recv, clock);
        if (!chunk) {
            out.error = chunk.error();
            co_return out;
        }
        if (!*chunk) break;
        out.data.insert(out.data.end(), (*chunk)->begin(), (*chunk)->end());
    }
    if (!expect_trailer) co_return out;
    auto frame = co_await files::read_stream_frame(recv, clock);
    if (!frame) {
        out.error = frame.error();
        co_return out;
    }
    if (auto* t = std::get_if<files::Trailer>(&*frame)) out.trailer = t->sha256;
    co_return out;
}

// Returns once each of the pool's `threads` threads has finished what it was doing: each is made to
// take one job of a barrier. A pool job's thread still holds the test's io_context (through the
// executor that it handed the job's completion to) for a moment after the completion is queued;
// a test that lets its io_context go before then would have that thread touch it when gone.
inline void settle_pool(asio::thread_pool& pool, std::ptrdiff_t threads) {
    auto all = std::make_shared<std::latch>(threads + 1);
    for (std::ptrdiff_t i = 0; i < threads; ++i) asio::post(pool, [all] { all->arrive_and_wait(); });
    all->arrive_and_wait();
}

// run for a test whose transfers use `pool`: the pool settles before the test's
// io_context goes.
template <class F>
void run_settled(asio::thread_pool& pool, std::ptrdiff_t threads, F body) {
    run([&](asio::io_context& io) -> asio::awaitable<void> {
        co_await body(io);
        settle_pool(pool, threads);
    });
}

}  // namespace ryn::testing
