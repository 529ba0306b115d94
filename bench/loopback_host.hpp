#pragma once
// The host the viewer benchmarks connect to, set up the same way in each: on 127.0.0.1 at a port
// of its own, asking for an access code (so a viewer's connect pays for the scrypt check as a
// user's does), its input read into a sink that nothing drains.

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>

#include <memory>
#include <string_view>

#include "host/engine.hpp"
#include "identity/access_code.hpp"

namespace ryn::bench {

inline host::HostConfig loopback_host_config(const asio::any_io_executor& ex, std::shared_ptr<media::source::VideoSource> video,
                                             std::string_view access_code) {
    host::HostConfig config;
    config.host_name = "ölçüm";
    config.bind_addr = host::admission::SocketAddress(asio::ip::make_address("127.0.0.1"), 0);
    config.video = std::move(video);
    config.input_tx = std::make_shared<host::session::InputSink>(ex, 64);
    config.pin_hash = *identity::make_pin_hash(access_code);
    return config;
}

}  // namespace ryn::bench
