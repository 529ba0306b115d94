/*
 * Turns a connect route into its fixed label; a value outside the enumeration also gives "direct".
 */
#include "viewer/session/session_info.hpp"

namespace ryn::viewer::session {

std::string_view route_label(ConnectRoute route) {
    switch (route) {
        case ConnectRoute::direct: return "direct";
        case ConnectRoute::local: return "local";
        case ConnectRoute::relay: return "relay";
    }
    return "direct";
}

}  // namespace ryn::viewer::session
