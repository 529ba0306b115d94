/*
 * Runs one blocking libcurl GET and turns its outcome into success or an HttpsFailure. https_get
 * keeps a Transfer on its stack, which libcurl hands to on_header and on_body while
 * curl_easy_perform runs, and these pass the status and the body pieces to the caller's handlers.
 * The two flags they leave in the Transfer decide afterwards which kind of result is reported.
 */
#include "updater/https_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace ryn::updater {

namespace {

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Transfer {
    CURL* curl = nullptr;
    HttpsHandlers* handlers = nullptr;
    // True once the header block of a final response has ended; on_header keeps it up to date.
    bool headers_done = false;
    bool stopped = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    // A new status line opens another header block, so the end of an earlier block no longer
    // counts.
    if (line.rfind("HTTP/", 0) == 0) t->headers_done = false;
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return n;  // an interim response; the real one follows
        t->headers_done = true;
        // libcurl gives -1 for a length the server did not state; that becomes an empty optional,
        // while a stated 0 stays 0.
        curl_off_t length = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<std::uint64_t> stated;
        if (length >= 0) stated = static_cast<std::uint64_t>(length);
        // Returning fewer bytes than were given makes curl_easy_perform fail, which is how a
        // handler's false ends the transfer.
        if (t->handlers->on_headers && !t->handlers->on_headers(status, stated)) {
            t->stopped = true;
            return 0;
        }
    }
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->handlers->on_body &&
        !t->handlers->on_body(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n))) {
        t->stopped = true;
        return 0;
    }
    return n;
}

}  // namespace

base::Status<HttpsFailure> https_get(const std::string& url, const HttpsOptions& options, HttpsHandlers& handlers) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return base::Err{HttpsFailure{HttpsFailure::Build, "libcurl başlatılamadı"}};
    CURL* c = curl.get();
    Transfer t{c, &handlers};
    char error[CURL_ERROR_SIZE] = {};
    bool set_ok = true;
    // One refused option is enough to give up with Build below, so no request goes out with a
    // limit or certificate check left unset.
    auto set = [&](CURLcode rc) { set_ok = set_ok && rc == CURLE_OK; };
    set(curl_easy_setopt(c, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.allow_http ? "http,https" : "https"));
    set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())));
    if (options.connect_timeout) {
        set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count())));
    }
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
    // CAPATH is cleared along with the new CAINFO; otherwise a default certificate directory could
    // still be consulted.
    if (options.trust_anchors) {
        set(curl_easy_setopt(c, CURLOPT_CAINFO, options.trust_anchors->c_str()));
        set(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr));
    }
    set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error));
    set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header));
    set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
    set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body));
    set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
    if (!set_ok) return base::Err{HttpsFailure{HttpsFailure::Build, "libcurl ayarları yapılamadı"}};

    const CURLcode rc = curl_easy_perform(c);
    // Tested before rc, because a stop by a handler shows up there as an ordinary write error.
    if (t.stopped) return base::Err{HttpsFailure{HttpsFailure::Stopped, ""}};
    if (rc == CURLE_OK) {
        // A transfer may end without an error and still have brought no complete final header
        // block.
        if (!t.headers_done) return base::Err{HttpsFailure{HttpsFailure::Request, "yanıt alınamadı"}};
        return base::ok;
    }
    std::string text = curl_easy_strerror(rc);
    if (error[0] != '\0') text += std::string(": ") + error;
    // A time-out halfway through the body gives Read; the same time-out before the headers ended
    // gives Request.
    return base::Err{HttpsFailure{t.headers_done ? HttpsFailure::Read : HttpsFailure::Request, text}};
}

}  // namespace ryn::updater
