/*
 * Counts the places each address holds, then names one with the highest count: the caller's own if
 * it is among them, otherwise the single leader or a drawn one.
 */
#include "rendezvous/server/most_held.hpp"

#include <sodium.h>

#include <map>

namespace ryn::rendezvous::server {

RandomBelow system_random_below() {
    return [](std::uint32_t n) { return randombytes_uniform(n); };
}

asio::ip::address most_held(const std::vector<asio::ip::address>& held, const asio::ip::address& own, const RandomBelow& draw) {
    std::map<asio::ip::address, std::size_t> count;
    for (const auto& party : held) ++count[party];
    std::size_t most = 0;
    for (const auto& [party, n] : count) most = std::max(most, n);
    if (auto it = count.find(own); it != count.end() && it->second == most) return own;
    // For held A, A, B, B, C and own C, most is 2 and A and B are tied.
    std::vector<asio::ip::address> tied;
    for (const auto& [party, n] : count) {
        if (n == most) tied.push_back(party);
    }
    if (tied.size() == 1) return tied.front();
    const auto n = static_cast<std::uint32_t>(tied.size());
    // The remainder keeps the index in range whatever a handed-in draw returns.
    return tied[draw(n) % n];
}

}  // namespace ryn::rendezvous::server
