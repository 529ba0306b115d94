/*
 * Both kinds of request run a fresh curl handle on the calling thread and gather data through
 * callbacks that curl calls during curl_easy_perform. http_request collects a whole reply and
 * reports transport errors in it, while the stream reader looks at the text after each chunk and
 * ends the transfer itself. The stream reader returns only text, so a timeout shows as text that
 * lacks what was wanted.
 */
#pragma once
// A small blocking HTTP client over libcurl for tests of the loopback shell: one request with its
// headers and body, and a reader of server-sent events that stops at a wanted text.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <utility>
#include <string>
#include <vector>

namespace ryn::testing {

// An HTTP status such as 404 is still a completed request: `error` stays empty and `status` holds
// 404. After a transport failure `status` stays 0.
struct HttpReply {
    long status = 0;
    std::string content_type;
    std::string body;
    std::vector<std::string> headers;  // "Name: value" lines as received
    std::string error;                 // transport failure, empty on success
    bool has_header(const std::string& prefix) const {
        // rfind at position 0 tests only the start of the line. The match is case-sensitive, so
        // "content-type:" does not find "Content-Type: text/html".
        for (const auto& h : headers)
            if (h.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

inline HttpReply http_request(const std::string& method, const std::string& url, const std::string& body,
                              const std::vector<std::string>& headers,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        reply.error = "curl";
        return reply;
    }
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Turns off proxies for all hosts, including one set in the environment, so loopback requests
    // go straight to the server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // Only "POST" changes the request; with another method curl sends its default GET and `body`
    // is not used.
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // curl keeps this pointer without copying, so `body` must live until the transfer ends.
        // The explicit size lets it hold zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // The plus sign turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning the full byte count tells curl to go on.
    auto write = +[](char* data, size_t size, size_t n, void* out) -> size_t {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
    };
    auto header = +[](char* data, size_t size, size_t n, void* out) -> size_t {
        std::string line(data, size * n);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // The blank line that ends the header block is empty after trimming and is dropped.
        if (!line.empty()) static_cast<std::vector<std::string>*>(out)->push_back(line);
        return size * n;
    };
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        reply.error = curl_easy_strerror(rc);
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        // The string belongs to the curl handle, so it is copied before the cleanup below.
        char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        if (type != nullptr) reply.content_type = type;
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return reply;
}

// Reads an event stream until `enough` says so of the text read (or the limit passes); the text.
// `on_open` runs (on this thread) once the first bytes of the stream arrived.
inline std::string read_event_stream_until(const std::string& url, const std::vector<std::string>& headers,
                                           std::function<bool(const std::string& text)> enough,
                                           std::chrono::milliseconds limit, std::function<void()> on_open = nullptr) {
    // curl passes a single pointer to the callback, so the text and both functions travel
    // together.
    struct State {
        std::string text;
        std::function<bool(const std::string&)> enough;
        std::function<void()> on_open;
    } state{{}, std::move(enough), std::move(on_open)};
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return {};
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    auto write = +[](char* data, size_t size, size_t n, void* out) -> size_t {
        auto* s = static_cast<State*>(out);
        s->text.append(data, size * n);
        // The exchange empties `on_open` before calling it, so later chunks skip it. It runs
        // before the check below, so it is called even when the first chunk already suffices.
        if (s->on_open) std::exchange(s->on_open, nullptr)();
        // A count smaller than what was delivered makes curl abort the transfer with a write
        // error.
        if (s->enough(s->text)) return 0;  // enough: end the transfer
        return size * n;
    };
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    // The result code is not used: stopping on purpose is an error to curl too, and the text so
    // far is returned either way.
    curl_easy_perform(curl);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return state.text;
}

// Searches all the text so far on each chunk, so a `wanted` split across two chunks is still
// found.
inline std::string read_event_stream_until(const std::string& url, const std::vector<std::string>& headers,
                                           const std::string& wanted, std::chrono::milliseconds limit,
                                           std::function<void()> on_open = nullptr) {
    return read_event_stream_until(
        url, headers, [wanted](const std::string& text) { return text.find(wanted) != std::string::npos; }, limit,
        std::move(on_open));
}

}  // namespace ryn::testing
