/*
 * Builds the Turkish protocol error that reports a refused payload's byte count.
 */
#include "wire/frame.hpp"

namespace ryn::wire {

TransportError message_too_large(std::uint64_t payload_length) {
    return TransportError::protocol("mesaj \xC3\xA7ok b\xC3\xBCy\xC3\xBCk: " + std::to_string(payload_length) + " bayt");
}

}  // namespace ryn::wire
