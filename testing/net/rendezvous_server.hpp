#pragma once
// A rendezvous server of our own on 127.0.0.1, running on a thread of its own, for tests of the
// rendezvous client, the host's registration and the viewer's connect by device number. Unless the
// options bring a misbehaviour of their own, the server is handed faults() (none at first).

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "base/host_port.hpp"
#include "identity/device_identity.hpp"
#include "rendezvous/config.hpp"
#include "rendezvous/server/server.hpp"
#include "testing/net/rendezvous_server_faults.hpp"

namespace ryn::testing {

inline rendezvous::server::ServerOptions loopback_server_options() {
    rendezvous::server::ServerOptions o;
    o.listen = rendezvous::SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
    return o;
}

class RendezvousServerThread {
public:
    explicit RendezvousServerThread(rendezvous::server::ServerOptions options = loopback_server_options())
        : key_(identity::DeviceIdentity::generate()), guard_(asio::make_work_guard(io_)) {
        if (!options.misbehaviour) options.misbehaviour = faults_;
        auto started = rendezvous::server::RendezvousServer::start(io_.get_executor(), key_, std::move(options));
        if (!started) ADD_FAILURE() << "rendezvous server did not start: " << started.error();
        if (started) server_ = std::move(*started);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RendezvousServerThread() {
        if (server_) server_->stop();
        guard_.reset();
        // Connections drain for a moment after the close; a stuck task must not hang the test.
        auto done = std::async(std::launch::async, [this] { thread_.join(); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            io_.stop();
            done.wait();
        }
        server_.reset();
    }

    rendezvous::server::RendezvousServer& server() { return *server_; }
    // How the server misbehaves from now on (ServerFault::None: not at all).
    ServerFaults& faults() { return *faults_; }
    std::uint16_t port() const { return server_->local_address().port(); }
    rendezvous::RendezvousConfig config() const {
        return {base::host_port_text(server_->local_address()), server_->fingerprint()};
    }

private:
    asio::io_context io_;
    std::shared_ptr<ServerFaults> faults_ = std::make_shared<ServerFaults>();
    identity::DeviceIdentity key_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::shared_ptr<rendezvous::server::RendezvousServer> server_;
    std::thread thread_;
};

}  // namespace ryn::testing
