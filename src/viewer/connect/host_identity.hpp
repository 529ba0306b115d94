#pragma once
// Whether a host that has just answered is the one the user knows: the lookup in the known-host
// list, the prompts that ask the user to confirm an unknown or changed key, and the list update
// after a successful connection. A host is known by its key; its nine-digit device number, taken
// from only four bytes of the key, names one host, so another key with a listed number is that
// host's key changed, or someone posing as it.

#include <optional>
#include <string>
#include <vector>

#include "identity/fingerprint.hpp"
#include "identity/known_hosts.hpp"
#include "viewer/command_error.hpp"
#include "viewer/session/session_info.hpp"
#include "viewer/viewer_state.hpp"
#include "viewer/text.hpp"

namespace ryn::viewer::connect {

using identity::KnownHost;
using identity::PeerIdentity;

inline constexpr std::size_t kMaxKnownHosts = 64;

struct KnownHostCheck {
    enum class Kind { trusted, unknown, key_changed };
    Kind kind = Kind::unknown;
    std::optional<KnownHost> entry;  // key_changed: the entry that held another key
    // key_changed: the entry was found by the device number it shares with the presented key.
    bool device_id_shared = false;
};

// 1. A matched entry (e.g. found by address) with another key: key changed.
// 2. The key listed: trusted.
// 3. The first entry whose key gives the presented device number: key changed. A
//    colliding number is exactly what an attacker would forge, so it never passes as a first
//    contact.
// 4. Otherwise unknown.
KnownHostCheck find_known_host(const std::vector<KnownHost>& hosts, const std::optional<KnownHost>& matched,
                               const PeerIdentity& presented);

IdentityPrompt identity_prompt_details(const PeerIdentity& presented, const std::optional<SocketAddr>& addr,
                                       const std::optional<KnownHost>& stored);
CommandError identity_error(std::string kind, std::string message, IdentityPrompt details);

inline constexpr std::string_view kUnknownHostText =
    "Bu bilgisayara ilk kez bağlanıyorsunuz. Ekrandaki cihaz numarasının ve parmak izinin karşı bilgisayarda "
    "görünenle aynı olduğunu doğrulayın; aynıysa bağlantıyı onaylayın.";
inline constexpr std::string_view kHostKeyChangedText =
    "DİKKAT: Karşı bilgisayarın kimliği daha önce kaydedilenden farklı. Bilgisayar yeniden kurulmuş olabilir; "
    "ama araya başka biri girmiş de olabilir. Karşı taraftaki kişiyle konuşup yeni parmak izini doğrulamadan "
    "devam etmeyin.";

// The list update after a connection: the new entry goes to the front, older entries of the same
// key or of another key with the same device number go, an entry holding the same last address
// loses it, at most 64 entries stay.
void update_known_host(std::vector<KnownHost>& hosts, const identity::Fingerprint& fingerprint, const std::string& last_addr,
                       const std::optional<std::string>& host_name);

// "<place> · karşı bilgisayarın kimliği kayıtlı olandan farklı; bağlanılmadı"
std::string identity_changed_detail(const std::optional<SocketAddr>& addr);

// The route description of "baglanti_kuruldu".
std::string connected_route_description(bool via_internet, session::ConnectRoute route, const std::string& addr_text);

// The known-host list as it is now, copied under the settings lock.
std::vector<KnownHost> known_hosts_copy(ViewerState& state);

// The identity answer after the handshake met a key other than the expected one (or an unlisted
// one): "host_key_changed" with its audit row "kimlik_degisti", else "unknown_host".
CommandError check_host_identity(ViewerState& state, const std::optional<KnownHost>& matched,
                                 const identity::PeerIdentity& presented, const std::optional<SocketAddr>& addr);

// The host a connection reached, as the known-host list takes it.
struct ReachedHost {
    identity::Fingerprint fingerprint{};
    SocketAddr addr;
    std::string host_name;  // empty when not known
    bool via_internet = false;
};

// The host just connected to becomes a known host (with its address when reached directly or on
// the local network), in memory: a connect that follows finds it at once.
void remember_connected_host(ViewerState& state, const ReachedHost& host, session::ConnectRoute route);
// The connection's audit row "baglanti_kuruldu", and the settings with the known host written to
// their file (blocking; slow on a busy disk, so it runs beside the session).
void record_viewer_connected(ViewerState& state, const ViewerSessionInfo& info, session::ConnectRoute route);
// The settings, with their known hosts, written to their file (blocking); a failure is logged and
// the list stays in memory for this run.
void save_known_hosts(ViewerState& state);

}  // namespace ryn::viewer::connect
