/*
 * Builds the configurations for outgoing connections to a host or the rendezvous server, and for
 * the connections a host accepts. Each builder first makes fresh credentials from the device
 * identity, then wraps a verifier into the certificate callback, and hands the filled object out
 * as a pointer to const. Both client builders go through one helper and differ in server name,
 * ALPN and transport settings. A failure to make credentials is returned before the verifier or
 * policy is looked at.
 */
#include "identity/trust/client_config.hpp"

#include "identity/trust/credentials.hpp"

namespace ryn::identity::trust {

using namespace std::chrono_literals;

trust::TransportSettings viewer_transport_settings(std::optional<std::chrono::milliseconds> initial_rtt) {
    trust::TransportSettings t;
    t.max_idle_timeout = 30s;
    // Must stay well below the idle limit: about fifteen intervals of 2 s fit into 30 s, so a
    // quiet but living connection does not time out.
    t.keep_alive_interval = 2s;
    t.initial_rtt = initial_rtt.value_or(333ms);
    t.max_streams_bidi = 100;
    t.max_streams_uni = 100;
    t.stream_receive_window = 524'288;
    // 2^62 - 1 is the largest number a QUIC variable-length integer can carry, so the
    // connection-wide limit is in effect off. What bounds unread data is the window of each stream
    // and the number of streams.
    t.connection_receive_window = (std::uint64_t{1} << 62) - 1;
    t.send_window = 10'000'000;
    return t;
}

trust::TransportSettings rendezvous_transport_settings() {
    trust::TransportSettings t;
    t.max_idle_timeout = 20s;
    t.keep_alive_interval = 5s;
    t.initial_rtt = 333ms;
    t.max_streams_bidi = 0;  // the server may not open streams towards us
    t.max_streams_uni = 0;
    t.stream_receive_window = 1'250'000;
    t.connection_receive_window = (std::uint64_t{1} << 62) - 1;
    t.send_window = 10'000'000;
    return t;
}

trust::TransportSettings host_transport_settings() {
    trust::TransportSettings t;
    t.max_idle_timeout = 20s;
    // The host sends no keep-alives, so a quiet connection lasts only if the peer sends them. The
    // viewer does so every 2 s, well inside the 20 s allowed here.
    t.keep_alive_interval = std::nullopt;
    t.initial_rtt = 333ms;
    t.max_streams_bidi = 1;  // raised to 32 on admission
    t.max_streams_uni = 0;
    t.stream_receive_window = 1'250'000;
    // Before admission this is the tighter limit: all streams together may bring 16,384 bytes, so
    // the larger stream window above cannot be used up.
    t.connection_receive_window = 16'384;  // raised to 16 MiB on admission
    t.send_window = 4'194'304;
    return t;
}

namespace {

base::Result<trust::ClientConfigPtr, wire::TransportError> client_config(const identity::DeviceIdentity& identity,
                                                                      std::shared_ptr<PinnedServerVerifier> verifier,
                                                                      std::vector<std::string> alpn,
                                                                      std::string server_name,
                                                                      trust::TransportSettings transport) {
    auto creds = make_tls_credentials(identity);
    if (!creds) return base::Err{std::move(creds).error()};
    // The callback made below dereferences the verifier during the handshake, so a null one has to
    // be stopped here.
    if (!verifier) return base::Err{wire::TransportError::tls("sunucu sertifikası doğrulayıcısı yok")};
    auto config = std::make_shared<trust::ClientConfig>();
    config->credentials = std::move(*creds);
    config->verify_server = PinnedServerVerifier::as_cert_verifier(std::move(verifier));
    config->alpn = std::move(alpn);
    config->server_name = std::move(server_name);
    config->transport = transport;
    return trust::ClientConfigPtr(std::move(config));
}

}  // namespace

base::Result<trust::ClientConfigPtr, wire::TransportError> build_viewer_client_config(
    const identity::DeviceIdentity& identity, std::shared_ptr<PinnedServerVerifier> verifier,
    std::optional<std::chrono::milliseconds> initial_rtt) {
    return client_config(identity, std::move(verifier), {}, kViewerServerName, viewer_transport_settings(initial_rtt));
}

base::Result<PinnedClientConfig, wire::TransportError> build_rendezvous_client_config(
    const identity::DeviceIdentity& identity, const identity::Fingerprint& server_fingerprint) {
    auto verifier = std::make_shared<PinnedServerVerifier>(server_fingerprint);
    // The verifier is copied, not moved, because it is also returned: callback and caller must
    // share one object for a mismatch recorded in the handshake to be readable afterwards.
    auto config = client_config(identity, verifier, {kRendezvousAlpn}, kRendezvousServerName,
                                rendezvous_transport_settings());
    if (!config) return base::Err{std::move(config).error()};
    return PinnedClientConfig{std::move(*config), std::move(verifier)};
}

base::Result<trust::ServerConfigPtr, wire::TransportError> build_host_server_config(
    const identity::DeviceIdentity& identity, std::shared_ptr<const identity::AccessPolicy> policy) {
    auto creds = make_tls_credentials(identity);
    if (!creds) return base::Err{std::move(creds).error()};
    // A null policy would make the verifier refuse each client with this same text; failing here
    // reports it before any connection is accepted.
    if (!policy) return base::Err{wire::TransportError::tls(std::string(kNoPolicyText))};
    auto config = std::make_shared<trust::ServerConfig>();
    config->credentials = std::move(*creds);
    config->verify_client = PinnedClientVerifier::as_cert_verifier(std::make_shared<PinnedClientVerifier>(std::move(policy)));
    config->transport = host_transport_settings();
    return trust::ServerConfigPtr(std::move(config));
}

}  // namespace ryn::identity::trust
