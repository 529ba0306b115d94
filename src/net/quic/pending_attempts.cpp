// Incoming attempts waiting for a decision, and what a flood of them may cost: the queue of
// undecided attempts, Retry and its token, the client's round trip read back from the Retry's
// connection ID, refusals, and which waiting attempt gives way when every place is taken.

#include "net/quic/pending_attempt.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <tuple>

#include "net/quic/endpoint_core.hpp"

namespace ryn::net::quic::detail {

std::uint64_t EndpointCore::token_now() const {
    if (options.token_clock) return static_cast<std::uint64_t>(options.token_clock().count());
    return now_ns();
}

base::Status<std::string> EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, const sockaddr* sa,
                                             socklen_t salen) {
    // The connection ID the client answers to carries when the Retry left (masked, in its first
    // eight bytes; the rest is random), so the answer tells the client's round trip without any
    // state kept here. The token binds the ID, so a client cannot change the time it carries.
    ngtcp2_cid retry_scid;
    retry_scid.datalen = kCidLen;
    random_bytes(retry_scid.data, retry_scid.datalen);
    const std::uint64_t sent = token_now() ^ retry_time_mask;
    for (std::size_t i = 0; i < 8; ++i) retry_scid.data[i] = static_cast<std::uint8_t>(sent >> (8 * i));
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(token, token_key.data(), token_key.size(), hd.version, sa,
                                                               salen, &retry_scid, &hd.dcid, token_now());
    if (tokenlen < 0) return base::Err{std::string("retry token could not be made")};
    std::uint8_t out[512];
    ngtcp2_ssize n = ngtcp2_crypto_write_retry(out, sizeof out, hd.version, &hd.scid, &retry_scid, &hd.dcid, token,
                                               static_cast<std::size_t>(tokenlen));
    if (n < 0) return base::Err{std::string("retry packet could not be made")};
    send(to, out, static_cast<std::size_t>(n), 0);
    return base::ok;
}

void EndpointCore::refuse_attempt(const ngtcp2_pkt_hd& hd, const udp::endpoint& to, std::uint64_t code) {
    // Protected with the client's own initial keys (derived from the DCID it chose).
    std::uint8_t out[256];
    ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(out, sizeof out, hd.version, &hd.scid, &hd.dcid, code, nullptr, 0);
    if (n > 0) send(to, out, static_cast<std::size_t>(n), 0);
}

void EndpointCore::new_attempt(const std::uint8_t* data, std::size_t len, const udp::endpoint& from, const sockaddr* sa,
                               socklen_t salen, std::uint64_t ts) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    if (hd.type != NGTCP2_PKT_INITIAL) return;
    // Attempts nobody decided on within 10 s are stale (their clients gave up): forget them.
    std::erase_if(pending, [ts](const auto& kv) {
        if (ts <= kv.second->arrived || ts - kv.second->arrived < 10'000'000'000ull) return false;
        kv.second->decided = true;
        return true;
    });
    auto refuse_with = [&](std::uint64_t code) { refuse_attempt(hd, from, code); };
    auto a = std::make_shared<PendingAttempt>();
    a->remote = from;
    std::memcpy(&a->remote_sa, sa, salen);
    a->remote_len = salen;
    a->packets.emplace_back(data, data + len);
    a->arrived = ts;
    a->seq = ++attempts_seen;
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        auto lifetime = static_cast<ngtcp2_duration>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(options.retry_token_lifetime).count());
        int rv = ngtcp2_crypto_verify_retry_token(&a->odcid, hd.token.base, hd.token.len, token_key.data(),
                                                  token_key.size(), hd.version, sa, salen, &hd.dcid, lifetime,
                                                  token_now());
        if (rv != 0) {
            // Expired, or made by another endpoint (another key): tell the client plainly.
            refuse_with(NGTCP2_INVALID_TOKEN);
            return;
        }
        // A copy of an answer whose attempt was already decided: the client has been, or is
        // about to be, told so; it gets the same refusal again and no second attempt.
        if (spent_retry_ids.spent(cid_key(hd.dcid), token_now())) {
            ++late_retry_answers;
            refuse_with(NGTCP2_CONNECTION_REFUSED);
            return;
        }
        a->validated = true;
        if (hd.dcid.datalen == kCidLen) {
            std::uint64_t sent = 0;
            for (std::size_t i = 0; i < 8; ++i) sent |= std::uint64_t{hd.dcid.data[i]} << (8 * i);
            sent ^= retry_time_mask;
            const std::uint64_t now = token_now();
            if (sent <= now) a->retry_round_trip_ns = now - sent;
        }
    }
    if (pending.size() >= std::max<std::size_t>(options.max_pending_incoming, 1) && !make_room_for(*a)) {
        // A client that has not proved its address is asked to (which keeps nothing here); one
        // that has is refused only when no other party has more attempts waiting than its own.
        if (!a->validated && send_retry(hd, from, sa, salen)) {
            ++attempts_asked_to_retry;
            return;
        }
        refuse_with(NGTCP2_CONNECTION_REFUSED);
        return;
    }
    // Re-decode against our own copy so the header's pointers stay valid.
    ngtcp2_accept(&a->hd, a->packets[0].data(), a->packets[0].size());
    a->key = cid_key(hd.dcid);
    if (a->validated) spent_retry_ids.spend(a->key, token_now());
    pending[a->key] = a;
    accept_queue.push_back(a);
    if (strand.running_in_this_thread())
        accept_sig.notify();
    else
        asio::post(strand, [self = shared_from_this()] { self->accept_sig.notify(); });
}

namespace {

// Attempts waiting for a decision are shared per party: an IPv4 address or an IPv6 /64, as
// sixteen bytes (IPv4 in its mapped form).
using Party = std::array<std::uint8_t, 16>;
Party party_of(const udp::endpoint& e) {
    const auto ip = e.address();
    if (ip.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()).to_bytes();
    Party p = ip.to_v6().to_bytes();
    if (!ip.to_v6().is_v4_mapped()) std::fill(p.begin() + 8, p.end(), std::uint8_t{0});
    return p;
}

}  // namespace

bool EndpointCore::make_room_for(const PendingAttempt& newcomer) {
    // Only an attempt that proved its address may push another out; the one that goes is from
    // the party with the most attempts waiting, and only when that is more than the newcomer's
    // own party has: an unproven one before a proven one, the oldest first.
    if (!newcomer.validated) return false;
    std::map<Party, std::size_t> waiting;
    for (const auto& [key, p] : pending) ++waiting[party_of(p->remote)];
    const auto own_it = waiting.find(party_of(newcomer.remote));
    const std::size_t own = own_it == waiting.end() ? 0 : own_it->second;
    std::shared_ptr<PendingAttempt> victim;
    std::tuple<std::size_t, bool, std::uint64_t> victim_rank{};
    for (const auto& [key, p] : pending) {
        const std::size_t holds = waiting[party_of(p->remote)];
        if (holds <= own) continue;
        const auto rank = std::make_tuple(holds, !p->validated, ~p->seq);
        if (!victim || rank > victim_rank) {
            victim = p;
            victim_rank = rank;
        }
    }
    if (!victim) return false;
    victim->decided = true;
    pending.erase(victim->key);
    refuse_attempt(victim->hd, victim->remote, NGTCP2_CONNECTION_REFUSED);
    ++attempts_pushed_out;
    return true;
}

}  // namespace ryn::net::quic::detail
