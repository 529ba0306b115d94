// t-vano-rv-faults: t-vano-rv with the options that make it misbehave on purpose, for tests of
// the client's error paths. Never installed.

#include <memory>
#include <optional>
#include <string>

#include "rendezvous/server/program/run_server.hpp"
#include "testing/net/rendezvous_server_faults.hpp"

namespace ryn::testing {
namespace {

std::optional<std::string> read_fault_option(const std::string& arg,
                                             const std::function<std::optional<std::string>()>& value,
                                             rendezvous::server::ServerOptions& options) {
    if (arg != "--fault") return std::nullopt;
    auto v = value();
    if (!v) return std::string("--fault AD bekleniyor");
    ServerFault fault = ServerFault::None;
    std::uint64_t fault_code = 0;
    if (*v == "oversize") fault = ServerFault::OversizeFrame;
    else if (*v == "bad-cbor") fault = ServerFault::BadCbor;
    else if (*v == "wrong-answer") fault = ServerFault::WrongFirstAnswer;
    else if (*v == "silence") fault = ServerFault::Silence;
    else if (*v == "forged-peer") fault = ServerFault::ForgedPeer;
    else if (v->rfind("close=", 0) == 0 && v->size() > 6 && v->size() < 12 &&
             v->find_first_not_of("0123456789", 6) == std::string::npos) {
        fault = ServerFault::CloseWithCode;
        fault_code = std::stoull(v->substr(6));
    } else {
        return "bilinmeyen hata adı: " + *v;
    }
    auto faults = std::make_shared<ServerFaults>();
    faults->set(fault, fault_code);
    options.misbehaviour = std::move(faults);
    return std::string();
}

}  // namespace
}  // namespace ryn::testing

int main(int argc, char** argv) {
    ryn::rendezvous::server::ExtraOptions faults;
    faults.help = R"(  --fault AD[=KOD]       deneme için bilerek hata yapar: oversize, bad-cbor, wrong-answer,
                         silence, close=KOD, forged-peer
)";
    faults.read = ryn::testing::read_fault_option;
    return ryn::rendezvous::server::run_server(argc, argv, faults);
}
