/*
 * Wraps a CBOR decoder error's text in a Turkish protocol error.
 */
#include "wire/decode_rules.hpp"

namespace ryn::wire {

TransportError cbor_decode_error(const cbor::DecodeError& e) {
    return TransportError::protocol("CBOR \xC3\xA7\xC3\xB6z\xC3\xBCmlenemedi: " + e.text());
}

}  // namespace ryn::wire
