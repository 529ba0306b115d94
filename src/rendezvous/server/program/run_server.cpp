// t-vano-rv's command line, help and run (run_server.hpp).

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/host_port.hpp"
#include "identity/fingerprint.hpp"
#include "rendezvous/server/key_file.hpp"
#include "rendezvous/server/program/run_server.hpp"
#include "rendezvous/server/server.hpp"

namespace {

using namespace ryn::rendezvous;

// Ends on a whole line, since help_text appends its generated option lines straight after it. The
// defaults of --listen and --key are written out by hand here, so a change to
// ServerOptions::listen or to key_path in run_server has to be repeated in this text.
constexpr std::string_view kHelpHead =
    R"(Kullanım: t-vano-rv [seçenekler]

T-VANO bağlantı sunucusu: paylaşım yapan bilgisayarlar cihaz numaralarıyla buraya kaydolur,
izleyiciler numarayı burada arar; doğrudan yol yoksa sunucu oturumun şifreli UDP paketlerini
okumadan aktarır.

Seçenekler:
  --listen ADRES:PORT    dinlenecek UDP adresi (varsayılan 0.0.0.0:47625)
  --key DOSYA            sunucunun anahtar dosyası; yoksa ilk açılışta oluşturulur (0600)
                         (varsayılan ./t-vano-rv.key)
  --no-relay             aktarıcıyı kapatır (izleyiciler "sunucuda aktarıcı kapalı" görür)
  --relay-ports A-B      aktarıcı yalnızca bu UDP portlarını kullanır (varsayılan: herhangi biri)
)";

// Follows the limits and a build's extra options, which is why --help is listed last although the
// parser tests for it first.
constexpr std::string_view kHelpTail =
    R"(  --help                 bu metni gösterir

Sınırlar: "adres başına" olanlarda bir IPv4 adresi tek başına, bir IPv6 adresi /64 ağıyla
sayılır; "ağ başına" olanlarda IPv4 /24, IPv6 /48 ağı sayılır. Bir ofis ya da operatörün adres
çevirisi arkasındaki herkes aynı adresi paylaşır; adres başına sınırlar buna göre geniştir.

Açılışta sunucunun parmak izi yazılır. Aynı ağda denemek için her iki bilgisayarda Ayarlar'a
sunucu adresini (ör. 192.168.1.10:47625) ve bu parmak izini girin, internet bağlantısını açın;
sonra izleyicide paylaşan bilgisayarın 9 haneli cihaz numarasını yazın.
)";

// A limit the operator may set: its option, where it goes and what it means.
struct Limit {
    // With its leading dashes: the parser compares it with the whole argument, and the help prints
    // it as it stands.
    const char* option;
    // A plain function pointer, so the lambdas the macros put here cannot capture anything. The
    // help calls it on default options to show the default.
    std::size_t (*get)(const server::ServerOptions&);
    // Called by the parser with a number already checked to lie between 1 and 999999999.
    void (*set)(server::ServerOptions&, std::size_t);
    const char* text;
};

// `field` is pasted into both lambdas, so a nested member such as relay.max_sessions works too,
// which a pointer to member could not name. The macro relies on an alias `O` for ServerOptions
// where it is used; limits() declares it.
#define RV_COUNT(option, field, text)                                           \
    Limit {                                                                     \
        option, [](const O& o) -> std::size_t { return o.field; },             \
            [](O& o, std::size_t v) { o.field = v; }, text                      \
    }
// Reading takes the raw tick count while writing goes through std::chrono::milliseconds, so the
// field itself has to count in milliseconds for the help to show the unit the option takes.
#define RV_MS(option, field, text)                                                                  \
    Limit {                                                                                         \
        option, [](const O& o) -> std::size_t { return static_cast<std::size_t>(o.field.count()); }, \
            [](O& o, std::size_t v) { o.field = std::chrono::milliseconds(v); }, text               \
    }

// The one table behind both the help and the parser: a row added here is accepted and documented
// at once, and the order of rows is the order in the help.
const std::vector<Limit>& limits() {
    using O = server::ServerOptions;
    // Built on the first call and kept until exit, so references and iterators into it stay valid
    // for callers.
    static const std::vector<Limit> table = {
        RV_COUNT("--max-connections", max_connections, "aynı anda en çok bağlantı (el sıkışmalar dahil; bellek bütçesinden)"),
        RV_COUNT("--max-connections-per-address", max_connections_per_address, "adres başına en çok bağlantı"),
        RV_COUNT("--max-connections-per-network", max_connections_per_network, "ağ başına en çok bağlantı"),
        RV_COUNT("--max-hosts", max_hosts, "en çok kayıtlı paylaşan bilgisayar"),
        RV_COUNT("--retry-threshold", retry_threshold, "bu kadar el sıkışma sürerken yeni denemelerden adres kanıtı istenir"),
        RV_COUNT("--max-handshakes", max_handshakes, "aynı anda en çok el sıkışma (dolunca en çok yer tutan ağın ve adresin en eskisi yer açar)"),
        RV_COUNT("--max-handshakes-per-address", max_handshakes_per_address, "adres başına aynı anda en çok el sıkışma (dolunca kanıtsız deneme adres kanıtı verir, kanıtlı deneme yer açtırır)"),
        RV_COUNT("--max-handshakes-per-network", max_handshakes_per_network, "ağ başına aynı anda en çok el sıkışma (dolunca kanıtsız deneme adres kanıtı verir, kanıtlı deneme yer açtırır)"),
        RV_MS("--handshake-timeout-ms", handshake_timeout, "adresini kanıtlamamış bir denemenin el sıkışma süresi (ms)"),
        RV_MS("--validated-handshake-timeout-ms", validated_handshake_timeout, "adresini kanıtlamış bir denemenin el sıkışma süresi (ms)"),
        RV_COUNT("--lookups-per-minute", lookups_per_minute, "bir anahtarın dakikada en çok araması"),
        RV_COUNT("--lookups-per-address-per-minute", lookups_per_address_per_minute, "bir adresin dakikada en çok araması"),
        RV_COUNT("--introductions-per-minute", introductions_per_minute, "bir izleyici anahtarının bir bilgisayarı dakikada en çok bulması"),
        RV_COUNT("--introductions-per-address-per-minute", introductions_per_address_per_minute, "bir izleyici adresinin bir bilgisayarı dakikada en çok bulması"),
        RV_MS("--introduction-lifetime-ms", introduction_lifetime, "bir tanıştırmanın aktarıcı istemeye yettiği süre (ms)"),
        RV_COUNT("--registrations-per-minute", registrations_per_minute, "bir bağlantının dakikada en çok kaydı (aşan bağlantı kapatılır)"),
        RV_COUNT("--max-local-addresses", max_local_addrs, "bir kayıttan tutulan en çok yerel adres"),
        RV_COUNT("--max-relays", relay.max_sessions, "aynı anda en çok aktarılan oturum (bellek bütçesinden)"),
        RV_COUNT("--max-relays-per-host", max_relays_per_host, "bir bilgisayarın iki yandan başlatılmış en çok aktarılan oturumu"),
        RV_COUNT("--max-relays-per-viewer", max_relays_per_viewer, "bir izleyici anahtarının en çok aktarılan oturumu"),
        RV_COUNT("--max-relays-per-address", max_relays_per_address, "bir izleyici adresinin en çok aktarılan oturumu"),
        RV_COUNT("--max-relays-per-network", max_relays_per_network, "bir izleyici ağının en çok aktarılan oturumu"),
        RV_MS("--relay-prime-timeout-ms", relay.prime_timeout, "iki yan bu sürede başlatmazsa aktarılan oturum kapanır (ms)"),
        RV_MS("--relay-idle-timeout-ms", relay.idle_timeout, "bu süre sessiz kalan aktarılan oturum kapanır (ms)"),
    };
    return table;
}

// Joins head, memory option, limits, extra options and tail. The defaults shown are read from a
// fresh ServerOptions, so options given before --help on the same command line do not alter them.
std::string help_text(std::string_view extra_help) {
    std::string text(kHelpHead);
    server::ServerOptions defaults;
    text += "  --memory-mb N\n                         bağlantılar ve aktarıcı için bellek bütçesi, MiB; en çok bağlantı\n"
            "                         (bağlantı başına " + std::to_string(server::kConnectionBytes / 1024) +
            " KiB) ve aktarılan oturum (oturum başına " + std::to_string(server::kRelayBytes / 1024) +
            " KiB)\n                         sayısı buradan çıkar (varsayılan " +
            std::to_string(server::kDefaultMemoryBudgetMib) + ")\n";
    // Two lines per limit, the text indented by 25 spaces to meet the column used in the
    // hand-written head.
    for (const auto& l : limits()) {
        std::string head = std::string("  ") + l.option + " N";
        text += head + "\n                         " + l.text + " (varsayılan " + std::to_string(l.get(defaults)) + ")\n";
    }
    text += extra_help;
    text += kHelpTail;
    return text;
}

// The soft limit of open files raised to the hard one: every relay takes a socket.
std::size_t raise_open_files() {
    rlimit r{};
    // A cautious guess when the limit cannot be read; run_server then sizes the relays to it.
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    // A process may raise its soft limit up to the hard one without privileges. The limit is read
    // again after the attempt, so the result is what really holds even if the raise was refused.
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
    // No limit becomes the largest size, so the comparison in run_server needs no special case.
    return r.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(r.rlim_cur);
}

bool is_count(const std::string& v) {
    // Nine digits at most, so std::stoul cannot overflow on an accepted text, even with a 32-bit
    // long. Digits only, because std::stoul would also take leading spaces and a minus sign. Zero
    // passes; callers that need more test for it themselves.
    return !v.empty() && v.size() <= 9 && v.find_first_not_of("0123456789") == std::string::npos;
}

// Returns the exit status so that the parser can print and leave in one statement; 2 sets a bad
// command line apart from the 1 of a failed start.
int usage_error(const std::string& text) {
    std::cerr << "t-vano-rv: " << text << "\n(--help ile seçenekleri görün)\n";
    return 2;
}

std::optional<SocketAddress> parse_listen(const std::string& text) {
    const auto parsed = ryn::base::parse_ip_port(text);
    if (!parsed) return std::nullopt;
    return SocketAddress(parsed->ip, parsed->port);
}

}  // namespace

namespace ryn::rendezvous::server {

// Reads the whole command line first, then settles the caps, loads the key, starts the server and
// runs the loop. A usage error therefore leaves before a key file is created or the address is
// taken. When an option is repeated, the last value counts.
int run_server(int argc, char** argv, const ExtraOptions& extra) {
    server::ServerOptions options;
    // Relative, so the default key belongs to the directory the server is started from.
    std::string key_path = "t-vano-rv.key";
    std::size_t memory_mb = server::kDefaultMemoryBudgetMib;
    // Whether a cap was given by hand cannot be told from its value, which may equal the default,
    // so it is remembered apart.
    bool connections_set = false, relays_set = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves `i` on past the value it returns, so each option may call it once only, and the
        // loop then goes on with the argument after it. The next argument is taken as it stands,
        // even if it starts with a dash.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << help_text(extra.help);
            return 0;
        } else if (arg == "--listen") {
            auto v = value();
            auto a = v ? parse_listen(*v) : std::nullopt;
            if (!a) return usage_error("--listen ADRES:PORT bekleniyor");
            options.listen = *a;
        } else if (arg == "--key") {
            auto v = value();
            if (!v || v->empty()) return usage_error("--key DOSYA bekleniyor");
            key_path = *v;
        } else if (arg == "--no-relay") {
            options.relay_enabled = false;
        } else if (arg == "--memory-mb") {
            auto v = value();
            // The order of tests matters: std::stoul throws on a text that is not a number, so
            // is_count goes first.
            if (!v || !is_count(*v) || std::stoul(*v) < 16) return usage_error("--memory-mb N bekleniyor (en az 16)");
            // Only noted here; the caps are worked out after the loop, so it does not matter
            // whether --max-connections or --max-relays comes before or after.
            memory_mb = std::stoul(*v);
        } else if (arg == "--relay-ports") {
            auto v = value();
            // A missing value is treated like one without a dash, so one test covers both.
            const auto dash = v ? v->find('-') : std::string::npos;
            if (dash == std::string::npos) return usage_error("--relay-ports A-B bekleniyor");
            // Splits at the first dash: 40000-40100 gives 40000 and 40100, while 1-2-3 leaves 2-3
            // in `b`, which the digit test refuses.
            const auto a = v->substr(0, dash), b = v->substr(dash + 1);
            // Emptiness, length and digits are tested before the first std::stoul, which could
            // throw otherwise. Five digits still allow 70000, hence the upper bound on `b`; `a` is
            // bounded through `b`, so both fit 16 bits below. Equal ends, a single port, are
            // accepted.
            if (a.empty() || b.empty() || a.size() > 5 || b.size() > 5 ||
                (a + b).find_first_not_of("0123456789") != std::string::npos || std::stoul(a) == 0 ||
                std::stoul(b) > 65535 || std::stoul(a) > std::stoul(b)) {
                return usage_error("--relay-ports A-B bekleniyor (1..65535, A <= B)");
            }
            options.relay.first_port = static_cast<std::uint16_t>(std::stoul(a));
            options.relay.last_port = static_cast<std::uint16_t>(std::stoul(b));
        } else {
            // The product's main passes no reader, and calling an empty std::function throws. A
            // build's own options are asked before the limits, so they win if a name is in both.
            if (extra.read) {
                if (auto taken = extra.read(arg, value, options)) {
                    if (!taken->empty()) return usage_error(*taken);
                    continue;
                }
            }
            const auto& table = limits();
            // Whole names only: a shortened option or the form --max-hosts=5 matches no row and is
            // reported as unknown.
            const auto limit = std::find_if(table.begin(), table.end(), [&](const Limit& l) { return arg == l.option; });
            if (limit == table.end()) return usage_error("bilinmeyen seçenek: " + arg);
            auto v = value();
            if (!v || !is_count(*v) || std::stoul(*v) == 0) return usage_error(arg + " N bekleniyor (N > 0)");
            limit->set(options, std::stoul(*v));
            // Or-ed in, so a later option does not clear what an earlier one set.
            connections_set |= arg == "--max-connections";
            relays_set |= arg == "--max-relays";
        }
    }
    // Caps not set by hand come from the memory budget, and relays from the open files allowed.
    const auto capacity = server::capacity_for(memory_mb);
    if (!connections_set) options.max_connections = capacity.connections;
    if (!relays_set) options.relay.max_sessions = capacity.relays;
    const std::size_t files = raise_open_files();
    constexpr std::size_t kOtherFiles = 64;  // the endpoint, the log, the relay's epoll and wake-up
    // Applies to a count set by --max-relays as well. With 1024 files and 2000 relays, 2064 is too
    // many and 960 relays remain. At 64 files or fewer the subtraction would give zero or wrap
    // round, so one relay is kept.
    if (options.relay_enabled && options.relay.max_sessions + kOtherFiles > files) {
        options.relay.max_sessions = files > kOtherFiles ? files - kOtherFiles : 1;
    }

    auto key = server::load_or_create_server_key(key_path);
    if (!key) {
        std::cerr << "t-vano-rv: " << key.error() << "\n";
        return 1;
    }
    // Log lines (refusal summaries, trimmed registrations) go out with the time, one per line.
    options.log = [](const std::string& line) {
        const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        // The stamp takes 19 characters and its terminator, in UTC.
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::gmtime(&now));
        // std::endl flushes, so a line shows at once even when the output goes to a file or a
        // pipe.
        std::cout << stamp << " " << line << std::endl;
    };
    asio::io_context io;
    // The log is set before this, as the options are handed over here. Handlers queued on `io`
    // wait until io.run() below.
    auto rv = server::RendezvousServer::start(io.get_executor(), key->identity, options);
    if (!rv) {
        std::cerr << "t-vano-rv: " << options.listen << " dinlenemiyor: " << rv.error() << "\n";
        return 1;
    }
    // Printed only after a successful start, with the address asked from the running server. The
    // relay count reads 0 under --no-relay, because max_sessions keeps its value then.
    std::cout << (key->created ? "Yeni anahtar oluşturuldu: " : "Anahtar: ") << key_path << "\n"
              << "Dinleniyor: " << (*rv)->local_address() << "\n"
              << "Parmak izi: " << ryn::identity::encode_hex_lower((*rv)->fingerprint()) << "\n"
              << "Sınırlar: en çok " << options.max_connections << " bağlantı, "
              << (options.relay_enabled ? std::to_string(options.relay.max_sessions) : std::string("0"))
              << " aktarılan oturum (bellek bütçesi " << memory_mb << " MiB)\n"
              << std::flush;

    // Waited on once, but the set stays registered until the function ends, so a second signal
    // during the closing neither repeats the stop nor kills the process.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (ec) return;
        (*rv)->stop();
        // Give the closes a moment to leave, then end.
        auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(300));
        // The handler holds the timer: destroying it at the end of this scope would cancel the
        // wait and run the handler at once, cutting the 300 ms short.
        timer->async_wait([&io, timer](const asio::error_code&) { io.stop(); });
    });
    // Blocks until the timer stops the loop. The locals then go in reverse order, the server
    // before the `io` it runs on.
    io.run();
    return 0;
}

}  // namespace ryn::rendezvous::server
