#pragma once
// Ways to make the rendezvous server misbehave on purpose, for tests of the client's error paths:
// handed to the server at start (ServerOptions::misbehaviour) and switched by the test while it
// runs.

#include <cstdint>
#include <mutex>
#include <vector>

#include "rendezvous/events.hpp"
#include "rendezvous/server/misbehaviour.hpp"

namespace ryn::testing {

enum class ServerFault {
    None,
    OversizeFrame,     // the first answer is a frame announcing 2000 bytes
    BadCbor,           // an undecodable frame before the first answer
    WrongFirstAnswer,  // the first request is answered with Pong
    Silence,           // no request is ever answered
    CloseWithCode,     // the first request closes the connection with the given code
    ForgedPeer,        // lookup answers carry a host key that does not give the number asked for
};

class ServerFaults final : public rendezvous::server::Misbehaviour {
public:
    // For the requests that come from now on.
    void set(ServerFault fault, std::uint64_t close_code = 0) {
        std::lock_guard lock(mutex_);
        fault_ = fault;
        code_ = close_code;
    }

    bool before_answer(Client& c, bool first) override {
        ServerFault f;
        std::uint64_t code;
        {
            std::lock_guard lock(mutex_);
            f = fault_;
            code = code_;
        }
        switch (f) {
            case ServerFault::None: return true;
            case ServerFault::Silence: return false;
            case ServerFault::OversizeFrame:
                if (!first) return true;
                c.send_raw({0x00, 0x00, 0x07, 0xD0});
                return false;
            case ServerFault::BadCbor:
                if (first) c.send_raw({0x00, 0x00, 0x00, 0x01, 0xFF});
                return true;
            case ServerFault::WrongFirstAnswer:
                if (!first) return true;
                c.send(rendezvous::Pong{c.observed()});
                return false;
            case ServerFault::CloseWithCode:
                c.close(code);
                return false;
            case ServerFault::ForgedPeer: return true;
        }
        return true;
    }

    identity::Fingerprint host_key_in_answer(const identity::Fingerprint& key) override {
        auto answered = key;
        std::lock_guard lock(mutex_);
        if (fault_ == ServerFault::ForgedPeer) answered[0] ^= 0x55;
        return answered;
    }

private:
    std::mutex mutex_;
    ServerFault fault_ = ServerFault::None;
    std::uint64_t code_ = 0;
};

}  // namespace ryn::testing
