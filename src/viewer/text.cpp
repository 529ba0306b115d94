#include "viewer/text.hpp"

#include <string>

namespace ryn::viewer {

std::string format_socket_addr(const SocketAddr& addr) {
    std::string out;
    if (addr.ip.is_v4()) {
        out = addr.ip.to_v4().to_string();
    } else {
        auto v6 = addr.ip.to_v6();
        v6.scope_id(0);
        out.push_back('[');
        out.append(v6.to_string());
        out.push_back(']');
    }
    out.push_back(':');
    out.append(std::to_string(addr.port));
    return out;
}

}  // namespace ryn::viewer
