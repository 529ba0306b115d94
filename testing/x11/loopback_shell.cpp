#include "testing/x11/loopback_shell.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <list>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/desktop/page_bridge_script.hpp"
#include "platform/desktop/page_files.hpp"

namespace ryn::testing {

namespace {

using asio::ip::tcp;
using Channel = asio::experimental::channel<void(asio::error_code, platform::desktop::CommandResponse)>;
using EventChannel = asio::experimental::channel<void(asio::error_code, std::string)>;

// Upper bound for the request line and headers together.
constexpr std::size_t kMaxHeader = 64 * 1024;
// 16 MiB, compared with the announced length before the body is read.
constexpr std::size_t kMaxBody = 16u << 20;
// Connections served at once; further ones are closed unread (the browser and the command tests
// keep a handful open).
constexpr int kMaxConnections = 64;

// Answers index.html until load_page replaces it, when neither a directory nor a file source is
// set.
constexpr const char* kBarePage = R"(<!doctype html>
<html lang="tr"><head><meta charset="utf-8"><title>T-VANO</title></head><body></body></html>
)";

// Turns each stream message into a window event named after its event field, with the payload as
// detail. Messages that are not valid JSON are skipped. EventSource cannot send a header of its
// own, so this request relies on the token cookie.
constexpr const char* kEventStreamScript = R"JS((function () {
  const source = new EventSource("/events");
  source.onmessage = function (m) {
    let e;
    try {
      e = JSON.parse(m.data);
    } catch (x) {
      return;
    }
    window.dispatchEvent(new CustomEvent(e.event, { detail: e.payload }));
  };
  window.__rynEvents = source;
})();
)JS";

// 24 random bytes become 48 hex digits, high half first: the byte 0xA7 gives "a7". The result
// needs no escaping in an address or a cookie.
std::string random_token() {
    std::ifstream in("/dev/urandom", std::ios::binary);
    unsigned char raw[24] = {};
    in.read(reinterpret_cast<char*>(raw), sizeof raw);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

// Goes through the whole text even after a difference, so the time taken does not show how many
// leading characters match. Texts of different length are told apart at once.
bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for the negative values a plain char can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // A missing header and an empty one both give an empty string.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct Response {
    Response() = default;
    Response(int status_, std::string type_, std::string body_)
        : status(status_), type(std::move(type_)), body(std::move(body_)) {}
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

const char* status_text(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        default: return "Error";
    }
}

// Gives the first match exactly as written, without percent-decoding: for "/?a=1&token=ab" and the
// key "token" it is "ab". A part without an equals sign is passed over.
std::string query_value(std::string_view target, std::string_view key) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        const auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == key) return std::string(part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return {};
}

std::string cookie_value(const std::string& cookies, std::string_view key) {
    std::string_view rest = cookies;
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        // Browsers separate cookies with a semicolon and a space, so without the trim the second
        // name would start with a space and never match.
        std::string part = trim(rest.substr(0, semi));
        const auto eq = part.find('=');
        if (eq != std::string::npos && part.substr(0, eq) == key) return part.substr(eq + 1);
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return {};
}

// Puts the bridge script directly behind the opening head tag, ahead of the page's own scripts,
// which may need it as soon as they run. A page without a head gets it at the very start.
std::string with_bridge(std::string html) {
    const std::string tag = "<script src=\"/ryn-bridge.js\"></script>";
    // Lowering keeps the length, so positions found in the copy hold for the original: in
    // "<html><HEAD>" the tag closes at 11 and the script goes in at 12.
    const std::string low = lower(html);
    auto head = low.find("<head");
    if (head != std::string::npos) {
        const auto close = low.find('>', head);
        if (close != std::string::npos) return html.insert(close + 1, tag);
    }
    return tag + html;
}

}  // namespace

struct LoopbackShell::Server : std::enable_shared_from_this<LoopbackShell::Server> {
    asio::io_context io;
    // Keeps run() from returning when nothing is pending; quit() releases it.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::string token;
    std::optional<std::filesystem::path> front_end_dir;
    platform::desktop::PageFiles files;
    std::string page_html = kBarePage;
    platform::desktop::CommandHandler handler;
    // One channel for each open event stream. A list, because events() keeps an iterator to its
    // own entry while other streams come and go.
    std::list<std::shared_ptr<EventChannel>> listeners;
    // Atomic because quit() writes it directly, outside the loop.
    std::atomic<int> exit_code{0};
    int connections = 0;  // on the io thread only

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    // The first source that is set decides alone: the directory, then the file source, then the
    // single page. A file missing from the directory is not looked for in the others.
    std::optional<std::string> file(const std::string& path) {
        if (front_end_dir) {
            std::ifstream in(*front_end_dir / path, std::ios::binary);
            if (!in) return std::nullopt;
            std::ostringstream ss;
            ss << in.rdbuf();
            return ss.str();
        }
        if (files) return files(path);
        if (path == "index.html") return page_html;
        return std::nullopt;
    }

    // Host, origin and token; the refusal when one of them is wrong.
    std::optional<Response> refusal(const Request& r, bool& set_cookie) {
        // The port is part of the comparison, so "localhost" with the right port is refused as
        // well. This stops a page whose own host name has been pointed at the loopback address.
        if (r.header("host") != "127.0.0.1:" + std::to_string(port)) return Response{403, "text/plain", "host"};
        const std::string origin_header = r.header("origin");
        // An absent Origin is let through, since browsers leave it out when simply opening a page.
        if (!origin_header.empty() && origin_header != origin()) return Response{403, "text/plain", "origin"};
        if (r.header("sec-fetch-site") == "cross-site") return Response{403, "text/plain", "origin"};
        if (same_text(r.header("x-ryn-token"), token)) return std::nullopt;
        if (same_text(cookie_value(r.header("cookie"), "ryn_token"), token)) return std::nullopt;
        // Meant for the first opening of the page, when there is no cookie yet. The cookie set in
        // return carries the token from then on, so the page's own requests need not repeat it.
        if (r.method == "GET" && same_text(query_value(r.target, "token"), token)) {
            set_cookie = true;
            return std::nullopt;
        }
        return Response{401, "text/plain", "token"};
    }

    // Waits for the handler's answer without blocking the loop, so other connections are served
    // meanwhile. The handler may answer immediately, later or from another thread.
    asio::awaitable<Response> command(const std::string& name, std::string body) {
        if (!handler) co_return Response{400, "application/json", R"({"kind":"internal","message":"Komut karşılanamadı."})"};
        // Room for one answer, so it is kept even if it arrives before the receive below has
        // begun.
        auto ch = std::make_shared<Channel>(io, 1);
        // The handler may hold the reply callback longer than the shell lives. A weak pointer lets
        // such an answer be dropped and does not keep the server alive.
        std::weak_ptr<Server> weak = weak_from_this();
        handler(name, body.empty() ? std::string("{}") : std::move(body), [weak, ch](platform::desktop::CommandResponse r) {
            if (auto self = weak.lock()) {
                // Posted because the channel is not thread-safe and must be touched on the loop.
                asio::post(self->io, [ch, r = std::move(r)]() mutable { ch->try_send(asio::error_code{}, std::move(r)); });
            }
        });
        auto [ec, r] = co_await ch->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return Response{400, "application/json", R"({"kind":"internal","message":"Komut yanıtlanmadı."})"};
        Response out;
        out.status = r.ok ? 200 : (r.not_found ? 404 : 400);
        out.type = r.binary ? "application/octet-stream" : "application/json";
        // An empty body is not valid JSON, so a command without a result answers "null". An empty
        // binary answer stays empty.
        out.body = r.body.empty() && !r.binary ? std::string("null") : std::move(r.body);
        co_return out;
    }

    Response get_file(const Request& r) {
        std::string path = r.target;
        // The query is cut off first; otherwise "/index.html?token=..." would be looked up as a
        // file name.
        if (const auto q = path.find('?'); q != std::string::npos) path.resize(q);
        if (path == "/ryn-bridge.js") {
            return Response{200, "text/javascript; charset=utf-8",
                            std::string(platform::desktop::kPageBridgeScript) + kEventStreamScript};
        }
        auto file_path = platform::desktop::page_file_path(path);
        if (!file_path) return Response{404, "text/plain", ""};
        auto bytes = file(*file_path);
        if (!bytes) return Response{404, "text/plain", ""};
        Response out{200, std::string(platform::desktop::page_content_type(*file_path)), std::move(*bytes)};
        // After this the body is longer than the file; write() takes Content-Length from the final
        // body, so the two agree.
        if (*file_path == "index.html") out.body = with_bridge(std::move(out.body));
        out.headers.emplace_back("Content-Security-Policy", platform::desktop::kPageContentSecurityPolicy);
        return out;
    }

    // The response is taken by reference and its body is sent without copying, so the caller must
    // keep it until the write has finished.
    static asio::awaitable<void> write(tcp::socket& sock, const Response& r, bool keep_alive) {
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + status_text(r.status) + "\r\n";
        head += "Content-Type: " + r.type + "\r\n";
        head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
        for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
        head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(r.body)};
        co_await asio::async_write(sock, bufs, asio::use_awaitable);
    }

    asio::awaitable<void> events(tcp::socket& sock) {
        // Holds up to 1024 events for a slow reader; when it is full, further events are lost for
        // this stream alone. Registering before the header is written means that events sent in
        // the meantime are queued.
        auto ch = std::make_shared<EventChannel>(io, 1024);
        listeners.push_back(ch);
        auto it = std::prev(listeners.end());
        try {
            // No Content-Length, as the stream has no fixed end. The line starting with a colon is
            // a comment in the event stream format and raises no event in the page.
            std::string head =
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                "Connection: keep-alive\r\n\r\n: ok\n\n";
            co_await asio::async_write(sock, asio::buffer(head), asio::use_awaitable);
            while (true) {
                auto [ec, text] = co_await ch->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
                // quit() closes the channel, which ends the stream here. A browser that has gone
                // away is noticed only when a write fails.
                if (ec) break;
                co_await asio::async_write(sock, asio::buffer(text), asio::use_awaitable);
            }
        } catch (const std::exception&) {
        }
        // The exception is caught above so that this line also runs after a failed write;
        // otherwise a dead channel would stay in the list.
        listeners.erase(it);
    }

    // Handles one connection's requests in turn. The buffer lives across them, because a read can
    // bring in bytes that belong to the body or to the next request. Network errors and closed
    // connections arrive as exceptions and end the task quietly.
    asio::awaitable<void> serve(tcp::socket sock) {
        std::string buf;
        try {
            while (true) {
                // The header alone, bounded: an endless one ends the connection.
                const std::size_t end = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf, kMaxHeader),
                                                                        "\r\n\r\n", asio::use_awaitable);
                if (end > kMaxHeader) co_return;
                Request r;
                std::istringstream lines(buf.substr(0, end));
                std::string line;
                std::getline(lines, line);
                {
                    std::istringstream first(line);
                    std::string version;
                    first >> r.method >> r.target >> version;
                }
                while (std::getline(lines, line)) {
                    const auto colon = line.find(':');
                    if (colon == std::string::npos) continue;
                    // Names are lowered so that lookups ignore case, and trim also removes the
                    // carriage return that getline leaves. When a header is repeated, the last one
                    // wins.
                    r.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
                }
                // What remains is the beginning of the body, if some of it came along with the
                // header.
                buf.erase(0, end);
                // Host, origin and token before any body is read: a stranger's body is never taken in.
                bool set_cookie = false;
                if (auto refused = refusal(r, set_cookie)) {
                    // The connection is closed because the body is still unread; on a kept
                    // connection its bytes would be parsed as the next request.
                    co_await write(sock, *refused, false);
                    co_return;
                }
                std::size_t length = 0;
                if (auto cl = r.header("content-length"); !cl.empty()) {
                    // Only digits, at most nine, so std::stoul can neither throw nor overflow:
                    // 999999999 fits in 32 bits. A missing length counts as 0.
                    if (cl.size() > 9 || cl.find_first_not_of("0123456789") != std::string::npos) {
                        co_await write(sock, Response{400, "text/plain", ""}, false);
                        co_return;
                    }
                    length = std::stoul(cl);
                }
                if (length > kMaxBody) {
                    co_await write(sock, Response{413, "text/plain", ""}, false);
                    co_return;
                }
                if (buf.size() < length) {
                    // Reads just the missing part: with a length of 10 and 4 bytes already
                    // buffered, 6 more.
                    co_await asio::async_read(sock, asio::dynamic_buffer(buf), asio::transfer_exactly(length - buf.size()),
                                              asio::use_awaitable);
                }
                r.body = buf.substr(0, length);
                // Bytes after the body stay in the buffer for the next round.
                buf.erase(0, length);
                const bool keep_alive = lower(r.header("connection")) != "close";

                std::string path = r.target.substr(0, r.target.find('?'));
                Response out;
                // rfind at position 0 tests the start of the path. The prefix has eight
                // characters, so "/invoke/save" calls the command "save".
                if (path.rfind("/invoke/", 0) == 0) {
                    if (r.method != "POST") {
                        out = Response{405, "text/plain", ""};
                    } else {
                        out = co_await command(path.substr(8), std::move(r.body));
                    }
                } else if (path == "/events" && r.method == "GET") {
                    // The stream takes over the connection until it ends, so no ordinary response
                    // follows and no cookie is set on this path.
                    co_await events(sock);
                    co_return;
                } else if (r.method == "GET") {
                    out = get_file(r);
                } else {
                    out = Response{405, "text/plain", ""};
                }
                if (set_cookie) {
                    // HttpOnly hides the token from the page's scripts, and SameSite=Strict keeps
                    // the browser from sending it with requests that other sites start.
                    out.headers.emplace_back("Set-Cookie", "ryn_token=" + token + "; Path=/; HttpOnly; SameSite=Strict");
                }
                co_await write(sock, out, keep_alive);
                if (!keep_alive) co_return;
            }
        } catch (const std::exception&) {
        }
    }

    asio::awaitable<void> accept() {
        while (true) {
            auto [ec, sock] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            // Closing the acceptor in quit() makes the pending accept fail, which ends this task.
            if (ec) co_return;
            if (connections >= kMaxConnections) {
                asio::error_code ignored;
                sock.close(ignored);
                continue;
            }
            // Counted before the task starts; the completion handler takes it off again whether
            // serve() returned or threw.
            ++connections;
            // Not a shared_ptr to the server: the io_context it owns would keep it alive for ever
            // through a connection that is still open when the shell ends.
            asio::co_spawn(io, serve(std::move(sock)), [this](std::exception_ptr) { --connections; });
        }
    }
};

// Opens the socket at once, so port() and origin() are valid before run(). A port that cannot be
// bound makes the constructor throw.
LoopbackShell::LoopbackShell(std::uint16_t port, std::optional<std::filesystem::path> front_end)
    : server_(std::make_shared<Server>()), token_(random_token()) {
    server_->token = token_;
    server_->front_end_dir = std::move(front_end);
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    server_->acceptor.open(ep.protocol());
    // Must come before bind. It lets a fixed port be used again while closed connections of an
    // earlier run still linger in the system.
    server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    server_->acceptor.bind(ep);
    server_->acceptor.listen();
    // With port 0 the system picks a free one, so the real number has to be read back; the host
    // and origin checks depend on it.
    server_->port = server_->acceptor.local_endpoint().port();
    asio::co_spawn(server_->io, server_->accept(), asio::detached);
}

LoopbackShell::~LoopbackShell() {
    // The connections' tasks live in the loop, which the server owns: stopping it and dropping the
    // server ends them; answers that arrive later find no server and are dropped.
    server_->io.stop();
    // Releases what the program's callbacks hold while the server still exists.
    server_->handler = nullptr;
    server_->files = nullptr;
    server_.reset();
}

std::uint16_t LoopbackShell::port() const { return server_->port; }

std::string LoopbackShell::origin() const { return server_->origin(); }

void LoopbackShell::set_command_handler(platform::desktop::CommandHandler handler) {
    // The task is stored in the loop that the server owns, so it takes a plain pointer; a shared
    // one would form a cycle. Tasks run in the order posted, so a handler set before run() is in
    // place for commands that arrive later.
    post([s = server_.get(), handler = std::move(handler)]() mutable { s->handler = std::move(handler); });
}

void LoopbackShell::load_page(const std::string& html) {
    // The page is seen only while no directory and no file source is set.
    post([s = server_.get(), html] { s->page_html = html; });
}

void LoopbackShell::load_front_end(platform::desktop::PageFiles files) {
    post([s = server_.get(), files = std::move(files)]() mutable { s->files = std::move(files); });
}

// The name is escaped, but the payload is inserted as it is and must be valid JSON on a single
// line, since a line break would end the data line early. The name "tick" with the payload 5 is
// sent as data: {"event":"tick","payload":5}.
void LoopbackShell::emit_event(const std::string& name, const std::string& payload_json) {
    std::string data = "{\"event\":" + nlohmann::json(name).dump() + ",\"payload\":" + payload_json + "}";
    std::string text = "data: " + data + "\n\n";
    post([s = server_.get(), text = std::move(text)] {
        // Nothing is kept for later: an event sent while no stream is open is lost.
        for (auto& l : s->listeners) l->try_send(asio::error_code{}, text);
    });
}

void LoopbackShell::post(std::function<void()> task) { asio::post(server_->io, std::move(task)); }

// Blocks the calling thread and serves from it until the loop is stopped.
int LoopbackShell::run() {
    server_->io.run();
    return server_->exit_code.load();
}

void LoopbackShell::quit(int exit_code) {
    // Stored before the shutdown is posted, so run() finds the code when the loop ends.
    server_->exit_code = exit_code;
    // New connections stop at once; answers already on their way get a moment to be written.
    asio::post(server_->io, [s = server_.get()] {
        s->acceptor.close();
        for (auto& l : s->listeners) l->close();
        // The handler holds the timer too; otherwise the timer would be destroyed at the end of
        // this task and its wait cancelled, stopping the loop without the delay.
        auto timer = std::make_shared<asio::steady_timer>(s->io, std::chrono::milliseconds(300));
        timer->async_wait([s, timer](const asio::error_code&) {
            s->work.reset();
            s->io.stop();
        });
    });
}

// The same text that is served under /ryn-bridge.js.
std::string loopback_bridge_script() { return std::string(platform::desktop::kPageBridgeScript) + kEventStreamScript; }

}  // namespace ryn::testing
