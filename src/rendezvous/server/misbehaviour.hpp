#pragma once
// A way for tests to make the rendezvous server misbehave on purpose, to exercise a client's
// error paths. It is handed in at start (ServerOptions::misbehaviour); the product server has
// none and answers every request as it should. The ways of misbehaving belong to the tests.

#include <cstdint>
#include <vector>

#include "identity/fingerprint.hpp"
#include "rendezvous/events.hpp"

namespace ryn::rendezvous::server {

class Misbehaviour {
public:
    // One client's control connection, as a misbehaviour may use it.
    class Client {
    public:
        virtual SocketAddress observed() const = 0;                  // as the server sees it
        virtual void send_raw(std::vector<std::uint8_t> bytes) = 0;  // as given, no framing added
        virtual void send(const RvEvent& event) = 0;                 // framed as any answer
        virtual void close(std::uint64_t code) = 0;                  // with the code's reason text

    protected:
        ~Client() = default;
    };

    virtual ~Misbehaviour() = default;
    // Before a request of `client` is answered; `first` for its first request. False: the
    // server does not answer it.
    virtual bool before_answer(Client& client, bool first) = 0;
    // The host key a lookup answer is to carry, given the one its host registered with.
    virtual identity::Fingerprint host_key_in_answer(const identity::Fingerprint& key) = 0;
};

}  // namespace ryn::rendezvous::server
