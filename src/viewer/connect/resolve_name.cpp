/*
 * Turns a typed host name into one socket address, or into a "name_not_found" error with its audit
 * row. resolve_host_name runs the system lookup against a deadline and hands the answers to
 * choose_resolved_address. A lookup error, a timeout and a list without usable addresses all end
 * in the same failure.
 */
#include "viewer/connect/resolve_name.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/race.hpp"
#include "viewer/connect/failure_row.hpp"

namespace ryn::viewer::connect {

std::optional<SocketAddr> choose_resolved_address(const std::vector<SocketAddr>& answers) {
    std::vector<SocketAddr> usable;
    std::size_t seen = 0;
    for (const auto& answer : answers) {
        // Skipped answers count too: the 17th raises `seen` to 17 and ends the loop, even if none
        // before it was usable.
        if (++seen > 16) break;
        asio::ip::address ip = answer.ip;
        if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
        if (answer.port == 0 || ip.is_unspecified() || ip.is_multicast()) continue;
        // Rebuilding from the bytes alone leaves out the scope id.
        if (ip.is_v6()) ip = asio::ip::address_v6(ip.to_v6().to_bytes());
        usable.push_back(SocketAddr{ip, answer.port});
    }
    for (const auto& a : usable)
        if (a.ip.is_v4()) return a;
    if (usable.empty()) return std::nullopt;
    return usable.front();
}

asio::awaitable<base::Result<SocketAddr, CommandError>> resolve_host_name(ViewerState& state, const TargetHostName& name,
                                                                   const std::string& target_text) {
    emit_connect_progress(state.host().events(), ConnectStep::resolving);
    auto ex = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<asio::ip::udp::resolver>(ex);
    // Captures nothing and takes its arguments by value, so the coroutine owns the resolver and
    // the strings even if it outlives this function after a timeout.
    auto lookup = [](std::shared_ptr<asio::ip::udp::resolver> resolver, std::string host,
                     std::uint16_t port) -> asio::awaitable<std::vector<SocketAddr>> {
        const std::string service = std::to_string(port);
        auto [ec, results] =
            co_await resolver->async_resolve(host, service, asio::experimental::as_tuple(asio::use_awaitable));
        std::vector<SocketAddr> out;
        if (ec) co_return out;
        for (const auto& entry : results) out.push_back(SocketAddr{entry.endpoint().address(), entry.endpoint().port()});
        co_return out;
    };
    auto lookup_task = lookup(resolver, name.host, name.port);
    auto& clock = *base::real_task_clock();
    auto found = co_await base::until_deadline(clock, clock.now() + state.options().resolve_timeout, std::move(lookup_task),
                                               state.tasks().get());
    // The abandoned lookup may still be pending in the task group; cancelling asks it to end
    // early.
    if (!found) resolver->cancel();
    std::optional<SocketAddr> chosen;
    if (found) chosen = choose_resolved_address(*found);
    if (!chosen) {
        std::string message = "\"" + name.host +
                              "\" adlı bilgisayar bulunamadı. Adı doğru yazdığınızı kontrol edin ya da bilgisayarın "
                              "ağ adresini (ör. 192.168.1.20) yazın.";
        record_connect_failure(state, target_text, message);
        co_return base::Err{new_command_error("name_not_found", message)};
    }
    co_return *chosen;
}

}  // namespace ryn::viewer::connect
