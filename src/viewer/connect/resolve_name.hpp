#pragma once
// The host-name route's first step: the system resolver with a deadline, and the choice of one
// address from its answer.

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "base/result.hpp"
#include "viewer/command_error.hpp"
#include "viewer/connect/target.hpp"
#include "viewer/text.hpp"
#include "viewer/viewer_state.hpp"

namespace ryn::viewer::connect {

// The first 16 answers, IPv4-mapped ones as IPv4, without port 0, unspecified or multicast
// addresses; then the first IPv4 address, else the first address; nothing when none is left.
std::optional<SocketAddr> choose_resolved_address(const std::vector<SocketAddr>& answers);

// Emits "resolving" and resolves `name` within the resolve deadline. Failure: "name_not_found"
// with its audit row (karsi the target text as typed).
asio::awaitable<base::Result<SocketAddr, CommandError>> resolve_host_name(ViewerState& state, const TargetHostName& name,
                                                                   const std::string& target_text);

}  // namespace ryn::viewer::connect
