#pragma once
// Which party gives way when places run out: the one holding the most of them. Between parties
// holding equally many, nothing a stranger chooses (its address above all) may decide it, so a
// draw does.

#include <asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace ryn::rendezvous::server {

// A number below `n` (n > 0), drawn at random.
using RandomBelow = std::function<std::uint32_t(std::uint32_t n)>;

// The system's random source.
RandomBelow system_random_below();

// Of the parties `held` names (once per place held), the one holding the most places. A tie goes
// against `own` (the newcomer's own party) when it is among those holding the most, else to
// `draw`, each tied party as likely as the next. `held` must not be empty.
asio::ip::address most_held(const std::vector<asio::ip::address>& held, const asio::ip::address& own, const RandomBelow& draw);

}  // namespace ryn::rendezvous::server
