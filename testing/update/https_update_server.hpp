#pragma once
// A loopback HTTPS server for the updater's tests: its own certificate authority made at test
// time with GnuTLS, bound to 127.0.0.1 on a free port, answering each path with a scripted
// response (status, headers, body), or breaking the body off by stalling or by a reset.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ryn::testing {

// Certificates made for one test program: a CA, a server certificate for 127.0.0.1 signed by
// it, and the flawed variants the client must refuse.
struct TestCertificates {
    enum class Server { Good, Expired, WrongName, OtherCa };
    // PEM of the CA the client is told to trust.
    std::string ca_pem;
    // PEM certificate and key of each server variant.
    std::map<Server, std::pair<std::string, std::string>> servers;

    static const TestCertificates& get();  // made once per process
};

struct ScriptedResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Writes the Content-Length header (else the body ends when the connection closes).
    bool content_length = true;
    // Stated Content-Length instead of the body's size (when set).
    std::optional<std::uint64_t> stated_length;
    enum class Break { None, StallAfter, ResetAfter } breaks = Break::None;
    std::size_t break_at = 0;  // body bytes sent before the break
    // Body produced on the fly: `generated_size` bytes of the repeating `body`.
    std::optional<std::uint64_t> generated_size;
};

class HttpsUpdateServer {
public:
    explicit HttpsUpdateServer(TestCertificates::Server cert = TestCertificates::Server::Good);
    ~HttpsUpdateServer();
    HttpsUpdateServer(const HttpsUpdateServer&) = delete;
    HttpsUpdateServer& operator=(const HttpsUpdateServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>" + path
    std::string url(const std::string& path) const;
    // The CA file for the client.
    const std::filesystem::path& ca_file() const { return ca_file_; }

    void set(const std::string& path, ScriptedResponse response);
    // How many requests reached this path.
    int hits(const std::string& path);
    // Holds every response of this path until released (for "during a check" tests).
    void hold(const std::string& path);
    void release(const std::string& path);

private:
    void accept_loop();
    void serve(int fd);

    std::string cert_pem_, key_pem_;
    std::filesystem::path dir_;
    std::filesystem::path ca_file_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::string, ScriptedResponse> routes_;
    std::map<std::string, int> hits_;
    std::map<std::string, bool> held_;
    std::vector<std::thread> threads_;
    std::vector<int> open_fds_;
    std::thread acceptor_;
};

}  // namespace ryn::testing
