#include "wire/decode_rules.hpp"

namespace ryn::protocol {

TransportError cbor_decode_error(const cbor::DecodeError& e) {
    return TransportError::protocol("CBOR \xC3\xA7\xC3\xB6z\xC3\xBCmlenemedi: " + e.text());
}

void wipe(std::string& secret) noexcept {
    // Through a volatile pointer so the stores are not dropped as dead before the free.
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

}  // namespace ryn::protocol
