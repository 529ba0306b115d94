// t-vano-rv: the rendezvous server. Hosts register their device number here, viewers look
// numbers up, and when no direct path works the server relays the session's (encrypted) UDP
// datagrams without being able to read them.

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "identity/fingerprint.hpp"
#include "rendezvous/server/key_file.hpp"
#include "rendezvous/server/server.hpp"

namespace {

using namespace ryn::rendezvous;

constexpr std::string_view kHelp =
    R"(Kullanım: t-vano-rv [seçenekler]

T-VANO bağlantı sunucusu: paylaşım yapan bilgisayarlar cihaz numaralarıyla buraya kaydolur,
izleyiciler numarayı burada arar; doğrudan yol yoksa sunucu oturumun şifreli UDP paketlerini
okumadan aktarır.

Seçenekler:
  --listen ADRES:PORT    dinlenecek UDP adresi (varsayılan 0.0.0.0:47625)
  --key DOSYA            sunucunun anahtar dosyası; yoksa ilk açılışta oluşturulur (0600)
                         (varsayılan ./t-vano-rv.key)
  --no-relay             aktarıcıyı kapatır (izleyiciler "sunucuda aktarıcı kapalı" görür)
  --max-relays N         aynı anda en çok N aktarılan oturum (varsayılan 64)
  --relay-ports A-B      aktarıcı yalnızca bu UDP portlarını kullanır (varsayılan: herhangi biri)
  --fault AD[=KOD]       deneme için bilerek hata yapar: oversize, bad-cbor, wrong-answer,
                         silence, close=KOD, forged-peer
  --help                 bu metni gösterir

Açılışta sunucunun parmak izi yazılır. Aynı ağda denemek için her iki bilgisayarda Ayarlar'a
sunucu adresini (ör. 192.168.1.10:47625) ve bu parmak izini girin, internet bağlantısını açın;
sonra izleyicide paylaşan bilgisayarın 9 haneli cihaz numarasını yazın.
)";

int usage_error(const std::string& text) {
    std::cerr << "t-vano-rv: " << text << "\n(--help ile seçenekleri görün)\n";
    return 2;
}

std::optional<SocketAddress> parse_listen(const std::string& text) {
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    asio::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    if (ec || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const auto p = std::stoul(port);
    if (p > 65535) return std::nullopt;
    return SocketAddress(ip, static_cast<unsigned short>(p));
}

}  // namespace

int main(int argc, char** argv) {
    server::ServerOptions options;
    std::string key_path = "t-vano-rv.key";
    server::Fault fault = server::Fault::None;
    std::uint64_t fault_code = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kHelp;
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
        } else if (arg == "--max-relays") {
            auto v = value();
            if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos || v->size() > 6) {
                return usage_error("--max-relays N bekleniyor");
            }
            options.relay.max_sessions = std::stoul(*v);
        } else if (arg == "--relay-ports") {
            auto v = value();
            const auto dash = v ? v->find('-') : std::string::npos;
            if (dash == std::string::npos) return usage_error("--relay-ports A-B bekleniyor");
            const auto a = v->substr(0, dash), b = v->substr(dash + 1);
            if (a.empty() || b.empty() || a.size() > 5 || b.size() > 5 ||
                (a + b).find_first_not_of("0123456789") != std::string::npos || std::stoul(a) == 0 ||
                std::stoul(b) > 65535 || std::stoul(a) > std::stoul(b)) {
                return usage_error("--relay-ports A-B bekleniyor (1..65535, A <= B)");
            }
            options.relay.first_port = static_cast<std::uint16_t>(std::stoul(a));
            options.relay.last_port = static_cast<std::uint16_t>(std::stoul(b));
        } else if (arg == "--fault") {
            auto v = value();
            if (!v) return usage_error("--fault AD bekleniyor");
            if (*v == "oversize") fault = server::Fault::OversizeFrame;
            else if (*v == "bad-cbor") fault = server::Fault::BadCbor;
            else if (*v == "wrong-answer") fault = server::Fault::WrongFirstAnswer;
            else if (*v == "silence") fault = server::Fault::Silence;
            else if (*v == "forged-peer") fault = server::Fault::ForgedPeer;
            else if (v->rfind("close=", 0) == 0 && v->size() > 6 && v->size() < 12 &&
                     v->find_first_not_of("0123456789", 6) == std::string::npos) {
                fault = server::Fault::CloseWithCode;
                fault_code = std::stoull(v->substr(6));
            } else {
                return usage_error("bilinmeyen hata adı: " + *v);
            }
        } else {
            return usage_error("bilinmeyen seçenek: " + arg);
        }
    }

    auto key = server::load_or_create_server_key(key_path);
    if (!key) {
        std::cerr << "t-vano-rv: " << key.error() << "\n";
        return 1;
    }
    // Log lines (refusal summaries, trimmed registrations) go out with the time, one per line.
    options.log = [](const std::string& line) {
        const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::gmtime(&now));
        std::cout << stamp << " " << line << std::endl;
    };
    asio::io_context io;
    auto rv = server::RendezvousServer::start(io.get_executor(), key->identity, options);
    if (!rv) {
        std::cerr << "t-vano-rv: " << options.listen << " dinlenemiyor: " << rv.error() << "\n";
        return 1;
    }
    (*rv)->set_fault(fault, fault_code);
    std::cout << (key->created ? "Yeni anahtar oluşturuldu: " : "Anahtar: ") << key_path << "\n"
              << "Dinleniyor: " << (*rv)->local_address() << "\n"
              << "Parmak izi: " << ryn::identity::encode_hex_lower((*rv)->fingerprint()) << "\n"
              << std::flush;

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int) {
        if (ec) return;
        (*rv)->stop();
        // Give the closes a moment to leave, then end.
        auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(300));
        timer->async_wait([&io, timer](const asio::error_code&) { io.stop(); });
    });
    io.run();
    return 0;
}
