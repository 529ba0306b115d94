#pragma once
// Who a source address stands for when the server counts what it holds for it. An IPv6 host has
// a whole /64 to itself (any one of its 2^64 addresses is as good as the next), so IPv6 sources
// count per /64; an IPv4 address counts by itself, since an office or a carrier's address
// translator puts many people behind one. A wider network (IPv4 /24, IPv6 /48: one customer or
// one provider's block) has a share of its own on the pools that a few networks could
// otherwise take whole.

#include <asio/ip/address.hpp>

#include <cstddef>
#include <map>

namespace ryn::rendezvous::server {

// IPv4-mapped IPv6 addresses count as the IPv4 address they carry.
inline asio::ip::address plain_address(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// The first `bits` of the address, the rest zero.
inline asio::ip::address address_prefix(const asio::ip::address& address, unsigned bits) {
    const auto a = plain_address(address);
    if (a.is_v4()) {
        const auto v = a.to_v4().to_uint();
        const auto mask = bits >= 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
        return asio::ip::address_v4(v & mask);
    }
    auto bytes = a.to_v6().to_bytes();
    for (unsigned i = 0; i < bytes.size(); ++i) {
        const unsigned first_bit = i * 8;
        if (first_bit >= bits) bytes[i] = 0;
        else if (bits - first_bit < 8) bytes[i] = static_cast<unsigned char>(bytes[i] & (0xff << (8 - (bits - first_bit))));
    }
    return asio::ip::address_v6(bytes);
}

// The party behind an address: IPv4 /32, IPv6 /64.
inline asio::ip::address source_of(const asio::ip::address& a) {
    const auto p = plain_address(a);
    return p.is_v4() ? p : address_prefix(p, 64);
}

// The network around it: IPv4 /24, IPv6 /48.
inline asio::ip::address network_of(const asio::ip::address& a) {
    const auto p = plain_address(a);
    return address_prefix(p, p.is_v4() ? 24 : 48);
}

// Places held per source and per network, each against a limit of its own. Entries go when
// their count does, so the table holds no more than what is held.
class SourceCounts {
public:
    SourceCounts(std::size_t per_source, std::size_t per_network) : per_source_(per_source), per_network_(per_network) {}

    // Whether `address`'s source or network holds all it may.
    bool full(const asio::ip::address& address) const {
        return count(by_source_, source_of(address)) >= per_source_ || count(by_network_, network_of(address)) >= per_network_;
    }
    void add(const asio::ip::address& address) {
        ++by_source_[source_of(address)];
        ++by_network_[network_of(address)];
    }
    void remove(const asio::ip::address& address) {
        take_one(by_source_, source_of(address));
        take_one(by_network_, network_of(address));
    }
    std::size_t of_source(const asio::ip::address& address) const { return count(by_source_, source_of(address)); }
    std::size_t sources() const { return by_source_.size(); }
    void clear() {
        by_source_.clear();
        by_network_.clear();
    }

private:
    using Table = std::map<asio::ip::address, std::size_t>;
    static std::size_t count(const Table& t, const asio::ip::address& key) {
        const auto it = t.find(key);
        return it == t.end() ? 0 : it->second;
    }
    static void take_one(Table& t, const asio::ip::address& key) {
        const auto it = t.find(key);
        if (it != t.end() && --it->second == 0) t.erase(it);
    }

    std::size_t per_source_;
    std::size_t per_network_;
    Table by_source_;
    Table by_network_;
};

}  // namespace ryn::rendezvous::server
