#pragma once
// The rendezvous server with many registered hosts, under each attack its limits are meant to
// hold: the server runs as a child process of its own (this program again, with --serve), so
// its memory and CPU figures are its own and not the clients'; the clients and attackers run in
// a private network of the benchmark's own, each party from the addresses it would use.

#include <cstddef>
#include <vector>

namespace ryn::bench::rendezvous_server {

// The child's part: a server with the shipped limits on 127.0.0.1, its port and fingerprint on
// the first line of standard output; it ends when its standard input does.
int serve();

// For each of `counts` registered connections: memory per connection, CPU per unknown datagram
// (beside the same with none) and lookup latency p50/p99 with no attack and under each attack.
int attack_figures(const char* self, const std::vector<std::size_t>& counts);

}  // namespace ryn::bench::rendezvous_server
