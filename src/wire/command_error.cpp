#include "wire/command_error.hpp"

namespace ryn::protocol {

CommandError new_command_error(std::string kind, std::string message) {
    CommandError e;
    e.kind = std::move(kind);
    e.message = std::move(message);
    return e;
}

}  // namespace ryn::protocol
