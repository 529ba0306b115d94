#pragma once
// The requests a client sends to the rendezvous server, and their frames: a 4-byte big-endian
// length and one CBOR item of at most 1024 bytes, externally tagged by the request's name.
// Socket addresses travel as {"V4": [[a, b, c, d], port]} or {"V6": [[16 octets], port]}; an
// IPv6 address's flow information and scope never go on the wire.

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "wire/cbor/reader.hpp"
#include "wire/cbor/writer.hpp"
#include "wire/frame.hpp"
#include "wire/transport_error.hpp"

namespace ryn::rendezvous {

using SocketAddress = asio::ip::udp::endpoint;
using wire::TransportError;

inline constexpr std::uint16_t kRvProtocolVersion = 1;
inline constexpr std::uint32_t kRvMaxPayload = wire::kRendezvousMaxPayload;

// A sharing host's first request on every connection: itself and its local addresses.
struct Register {
    std::uint16_t version = kRvProtocolVersion;
    std::vector<SocketAddress> local_addrs;
    friend bool operator==(const Register&, const Register&) = default;
};
// A viewer asks which host holds a device number (nine digits, no separators).
struct Lookup {
    std::uint16_t version = kRvProtocolVersion;
    std::string target_id;
    friend bool operator==(const Lookup&, const Lookup&) = default;
};
// A viewer asks for the relay for the introduction the server numbered `session_id`.
struct RelayRequest {
    std::uint64_t session_id = 0;
    friend bool operator==(const RelayRequest&, const RelayRequest&) = default;
};
// Keep-alive of a registered host; answered by Pong.
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};

using RvRequest = std::variant<Register, Lookup, RelayRequest, Ping>;

// "Register", "Lookup", "RelayRequest", "Ping".
std::string_view rv_request_name(const RvRequest& request) noexcept;

// The whole frame, ready to write; a payload over 1024 bytes is the protocol error
// "mesaj çok büyük: {n} bayt" and nothing is built.
base::Result<wire::Frame, TransportError> encode_rv_request(const RvRequest& request);

// One socket address in its wire form (flow information and scope dropped).
void write_socket_address(wire::cbor::Writer& w, const SocketAddress& address);

// A CBOR sequence of socket addresses, appended to `out`, each read by `read_one`: the server reads
// exactly the form its clients write, a client also the looser forms a server may send.
using SocketAddressReader = wire::cbor::DecodeStatus (*)(wire::cbor::Decoder&, SocketAddress&);
wire::cbor::DecodeStatus read_address_list(wire::cbor::Decoder& d, std::vector<SocketAddress>& out,
                                           SocketAddressReader read_one);

}  // namespace ryn::rendezvous
