/*
 * Serves scripted HTTPS responses, one request per connection, with an accept thread and one more
 * thread for each connection. Certificates are made once per process and shared by all servers;
 * each server picks one variant and writes the CA to its own temporary folder. The test thread
 * changes routes, holds and the stop flag under one mutex, and connection threads read them under
 * the same mutex, waiting on one condition variable while a path is held or a body stalls.
 * Shutdown wakes every blocking call before it joins the threads.
 */
#include "testing/update/https_update_server.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace ryn::testing {

namespace {

// GnuTLS reports errors as negative codes, so zero and positive results pass.
void check(int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

struct Key {
    gnutls_x509_privkey_t k = nullptr;
    Key() {
        check(gnutls_x509_privkey_init(&k), "privkey_init");
        check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
              "privkey_generate");
    }
    ~Key() { gnutls_x509_privkey_deinit(k); }
    // GnuTLS allocates the export buffer, so the text is copied out before gnutls_free.
    std::string pem() const {
        gnutls_datum_t out{};
        check(gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, &out), "privkey_export");
        std::string s(reinterpret_cast<char*>(out.data), out.size);
        gnutls_free(out.data);
        return s;
    }
};

// Starts as an empty certificate; fill() and then a signing call complete it.
struct Cert {
    gnutls_x509_crt_t c = nullptr;
    Cert() { check(gnutls_x509_crt_init(&c), "crt_init"); }
    ~Cert() { gnutls_x509_crt_deinit(c); }
    std::string pem() const {
        gnutls_datum_t out{};
        check(gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &out), "crt_export");
        std::string s(reinterpret_cast<char*>(out.data), out.size);
        gnutls_free(out.data);
        return s;
    }
};

// Sets the fields common to CA and server certificates but does not sign. Callers add their
// extensions first and sign last, since the signature covers everything set before it.
void fill(Cert& cert, Key& key, const char* cn, unsigned serial, std::time_t from, std::time_t to) {
    check(gnutls_x509_crt_set_version(cert.c, 3), "set_version");
    // Big-endian bytes of the low 16 bits: serial 13 becomes 00 00 00 0d, and 300 becomes 00 00 01
    // 2c.
    unsigned char s[4] = {0, 0, static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial)};
    check(gnutls_x509_crt_set_serial(cert.c, s, sizeof s), "set_serial");
    check(gnutls_x509_crt_set_activation_time(cert.c, from), "activation");
    check(gnutls_x509_crt_set_expiration_time(cert.c, to), "expiration");
    check(gnutls_x509_crt_set_key(cert.c, key.k), "set_key");
    check(gnutls_x509_crt_set_dn_by_oid(cert.c, GNUTLS_OID_X520_COMMON_NAME, 0, cn, std::strlen(cn)), "set_dn");
}

void make_ca(Cert& ca, Key& key, const char* cn, unsigned serial) {
    const std::time_t now = std::time(nullptr);
    fill(ca, key, cn, serial, now - 86400, now + 30 * 86400);
    // The 1 marks a CA, and -1 sets no limit on the chain length below it.
    check(gnutls_x509_crt_set_basic_constraints(ca.c, 1, -1), "basic_constraints");
    check(gnutls_x509_crt_set_key_usage(ca.c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "key_usage");
    check(gnutls_x509_crt_sign2(ca.c, ca.c, key.k, GNUTLS_DIG_SHA256, 0), "sign ca");
}

std::pair<std::string, std::string> make_server(Cert& ca, Key& ca_key, unsigned serial, bool expired, bool right_name) {
    Key key;
    Cert cert;
    const std::time_t now = std::time(nullptr);
    if (expired) {
        // Valid from ten days ago until one day ago, so the window has already closed at any
        // client with a correct clock.
        fill(cert, key, "127.0.0.1", serial, now - 10 * 86400, now - 86400);
    } else {
        fill(cert, key, "127.0.0.1", serial, now - 86400, now + 30 * 86400);
    }
    check(gnutls_x509_crt_set_basic_constraints(cert.c, 0, -1), "basic_constraints");
    check(gnutls_x509_crt_set_key_usage(cert.c, GNUTLS_KEY_DIGITAL_SIGNATURE), "key_usage");
    if (right_name) {
        // An IP alternative name is given as four raw address bytes, not as text.
        const unsigned char ip[4] = {127, 0, 0, 1};
        check(gnutls_x509_crt_set_subject_alt_name(cert.c, GNUTLS_SAN_IPADDRESS, ip, 4, GNUTLS_FSAN_APPEND), "san ip");
    } else {
        const char* other = "baska-sunucu.example";
        check(gnutls_x509_crt_set_subject_alt_name(cert.c, GNUTLS_SAN_DNSNAME, other, std::strlen(other),
                                                   GNUTLS_FSAN_APPEND),
              "san dns");
    }
    check(gnutls_x509_crt_sign2(cert.c, ca.c, ca_key.k, GNUTLS_DIG_SHA256, 0), "sign server");
    return {cert.pem(), key.pem()};
}

void send_all(gnutls_session_t s, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = gnutls_record_send(s, data, n);
        // Retrying with `data` and `n` unchanged resumes the interrupted record.
        if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) continue;
        // The caller is not told of a failed send, so a client that hangs up early, as some tests
        // intend, is no error here.
        if (w < 0) return;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

// The static local makes concurrent first calls wait for one initialization, and every server then
// reads the same unchanging set.
const TestCertificates& TestCertificates::get() {
    static const TestCertificates certs = [] {
        gnutls_global_init();
        TestCertificates t;
        Key ca_key, other_key;
        Cert ca, other;
        make_ca(ca, ca_key, "T-VANO Test CA", 1);
        make_ca(other, other_key, "Baska Test CA", 2);
        t.ca_pem = ca.pem();
        // The two flags are `expired` and `right_name`. Each later variant departs from Good in
        // one respect: its dates, its name, or its issuer, which is absent from `ca_pem`.
        t.servers[Server::Good] = make_server(ca, ca_key, 10, false, true);
        t.servers[Server::Expired] = make_server(ca, ca_key, 11, true, true);
        t.servers[Server::WrongName] = make_server(ca, ca_key, 12, false, false);
        t.servers[Server::OtherCa] = make_server(other, other_key, 13, false, true);
        return t;
    }();
    return certs;
}

HttpsUpdateServer::HttpsUpdateServer(TestCertificates::Server variant) {
    const auto& certs = TestCertificates::get();
    cert_pem_ = certs.servers.at(variant).first;
    key_pem_ = certs.servers.at(variant).second;
    std::string tmpl = (std::filesystem::temp_directory_path() / "ryn-https-XXXXXX").string();
    // mkdtemp replaces the X characters inside `tmpl` itself, so afterwards the string is the
    // folder's real path.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    ca_file_ = dir_ / "ca.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // client can be given its path.
    std::ofstream(ca_file_) << certs.ca_pem;

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname reads the choice back below.
    a.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses the listening socket at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsUpdateServer::~HttpsUpdateServer() {
    {
        // Setting the flag and shutting the sockets down under one lock leaves no gap: accept_loop
        // has either listed a connection already, and it is shut down here, or it sees the flag
        // and closes it.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Only the accept thread adds to `threads_`, so after this join the list can be walked without
    // the lock.
    acceptor_.join();
    ::close(listen_fd_);
    for (auto& t : threads_) t.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string HttpsUpdateServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsUpdateServer::set(const std::string& path, ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    // serve() looks the route up after any hold ends, so a response set while a request is held is
    // the one it gets.
    routes_[path] = std::move(response);
}

int HttpsUpdateServer::hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    // Reads 0 for an unseen path, adding an entry for it. Requests are counted before they wait on
    // a hold, so a test can poll this to learn that a held request has arrived.
    return hits_[path];
}

void HttpsUpdateServer::hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_[path] = true;
}

void HttpsUpdateServer::release(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        held_[path] = false;
    }
    // Wakes all waiters since they share one condition variable; those on other held paths check
    // their condition and sleep again.
    cv_.notify_all();
}

void HttpsUpdateServer::accept_loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Locked only after accept4 returns, so waiting for a client does not block the other
        // methods.
        std::lock_guard lock(mutex_);
        if (fd < 0 || stopping_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        open_fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void HttpsUpdateServer::serve(int fd) {
    gnutls_certificate_credentials_t cred = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_datum_t c{reinterpret_cast<unsigned char*>(cert_pem_.data()), static_cast<unsigned>(cert_pem_.size())};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(key_pem_.data()), static_cast<unsigned>(key_pem_.size())};
    gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM);
    gnutls_init(&session, GNUTLS_SERVER);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_transport_set_int(session, fd);
    // A client that went away must not end the test program with SIGPIPE.
    gnutls_transport_set_vec_push_function(session, [](gnutls_transport_ptr_t p, const giovec_t* iov, int n) -> ssize_t {
        msghdr msg{};
        // sendmsg only reads the buffers; the cast is needed because msg_iov is not const.
        msg.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(iov));
        msg.msg_iovlen = static_cast<std::size_t>(n);
        return ::sendmsg(static_cast<int>(reinterpret_cast<std::intptr_t>(p)), &msg, MSG_NOSIGNAL);
    });
    gnutls_handshake_set_timeout(session, 10000);

    // Each way out of serve() ends here once, as it frees the session and closes the socket.
    auto finish = [&](bool reset) {
        if (reset) {
            // Lingering for zero seconds makes close() send a reset and discard unsent data. The
            // other branch sends the TLS closing alert without waiting for the client's.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
            gnutls_bye(session, GNUTLS_SHUT_WR);
        }
        gnutls_deinit(session);
        gnutls_certificate_free_credentials(cred);
        std::lock_guard lock(mutex_);
        // Removal and close share the lock, so the destructor never shuts down a descriptor number
        // that has since been reused.
        std::erase(open_fds_, fd);
        ::close(fd);
    };

    int rc;
    do {
        rc = gnutls_handshake(session);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    // A failed handshake leaves before any request is counted in `hits_`.
    if (rc < 0) return finish(false);

    std::string request;
    char buf[4096];
    // Reads up to the blank line after the headers, or until 65536 bytes have come in; a request
    // body is not waited for.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n <= 0) return finish(false);
        request.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    {
        auto sp1 = request.find(' ');
        auto sp2 = request.find(' ', sp1 + 1);
        // "GET /a?x=1 HTTP/1.1" gives "/a?x=1", so the query is part of the key in the route, hit
        // and hold maps.
        if (sp1 != std::string::npos && sp2 != std::string::npos) path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    ScriptedResponse r;
    {
        std::unique_lock lock(mutex_);
        ++hits_[path];
        // `stopping_` also ends the wait, or the destructor could not join a held thread.
        cv_.wait(lock, [&] { return stopping_ || !held_[path]; });
        auto it = routes_.find(path);
        if (it == routes_.end()) {
            r.status = 404;
            r.body = "yok";
        } else {
            // Copied so that the body can be sent without the lock while a test sets a new
            // response.
            r = it->second;
        }
    }
    const std::uint64_t total = r.generated_size ? *r.generated_size : r.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    // A stated length changes only the header: a 10-byte body stated as 20 still sends 10 bytes
    // before the connection closes.
    if (r.content_length) head += "Content-Length: " + std::to_string(r.stated_length ? *r.stated_length : total) + "\r\n";
    head += "Connection: close\r\n\r\n";
    send_all(session, head.data(), head.size());

    std::uint64_t sent = 0;
    // With a total of 100000 and a break at 70000, the loop sends 65536 and then 4464 bytes. A
    // break point beyond the total is cut to the total.
    const std::uint64_t limit = r.breaks == ScriptedResponse::Break::None ? total : std::min<std::uint64_t>(r.break_at, total);
    std::string block;
    while (sent < limit) {
        std::size_t n;
        const char* data;
        if (r.generated_size) {
            if (block.empty()) {
                block.reserve(65536);
                while (block.size() < 65536) block += r.body.empty() ? std::string("x") : r.body;
                // The block is built once and sent repeatedly, so the pattern starts afresh every
                // 65536 bytes: "abc" ends a block on "a", and the next begins with "a" again.
                block.resize(65536);
            }
            n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - sent));
            data = block.data();
        } else {
            n = static_cast<std::size_t>(std::min<std::uint64_t>(65536, limit - sent));
            data = r.body.data() + sent;
        }
        send_all(session, data, n);
        sent += n;
        // Checked after each block so that a large generated body does not hold up the destructor.
        std::lock_guard lock(mutex_);
        if (stopping_) break;
    }
    if (r.breaks == ScriptedResponse::Break::StallAfter) {
        // Keeps the connection open and silent until the server is destroyed; release() does not
        // end this wait.
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_; });
    }
    finish(r.breaks == ScriptedResponse::Break::ResetAfter);
}

}  // namespace ryn::testing
