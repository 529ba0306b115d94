/*
 * Lets a test drive a host session without a real capture or network and then inspect what the
 * session did. The test pushes chunks through ScriptedVideoSource; what the session writes to
 * streams opened on FakeLink is kept as raw bytes that records() splits again, and control
 * messages land in FakeControl with the time they were sent. Delays and timestamps come from the
 * task clock given to the link and the control, so both need the same clock if their times are to
 * be compared.
 */
#pragma once
// Scripted stand-ins for the capture, the connection and the control stream of a session.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "testing/virtual_clock.hpp"
#include "host/session/session_io.hpp"

namespace ryn::testing {

// Each subscribe adds a sender at the back of senders, and push and end_stream act on the newest
// one only. Both need an earlier subscribe, since back() on an empty vector is undefined.
class ScriptedVideoSource : public media::source::VideoSource {
public:
    media::source::VideoInfo info{1280, 720, 30};
    media::source::CaptureStats counters;
    int key_frame_requests = 0;
    // An empty entry means that the target was set to no value, which differs from never being
    // set.
    std::vector<std::optional<std::uint32_t>> targets;
    int separate_cursor = 0;
    bool capturing = true;
    bool excluded = true;
    std::optional<media::cursor::CursorSample> cursor_sample;
    std::vector<media::source::ChunkSender> senders;
    int subscriptions = 0;

    media::source::VideoInfo video_info() const override { return info; }
    media::source::ChunkReceiver subscribe() override {
        auto [tx, rx] = media::source::make_chunk_channel(2);
        senders.push_back(std::move(tx));
        ++subscriptions;
        return std::move(rx);
    }
    void request_key_frame() override { ++key_frame_requests; }
    void set_target_bitrate(std::optional<std::uint32_t> b) override { targets.push_back(b); }
    media::source::CaptureStats stats() const override { return counters; }
    bool is_capturing() const override { return capturing; }
    // Counts users rather than holding a flag: true, true, false leaves 1. Surplus false calls
    // stop at 0, so a later true still gives 1.
    void set_separate_cursor(bool more) override { separate_cursor += more ? 1 : (separate_cursor > 0 ? -1 : 0); }
    bool cursor_excluded() const override { return excluded; }
    std::optional<media::cursor::CursorSample> sample_cursor() override { return cursor_sample; }

    media::source::SendOutcome push(std::size_t size, bool key) {
        // The fill byte differs for key and other chunks, so a test can recognise them in the
        // written bytes.
        std::vector<std::uint8_t> b(size, key ? 0xAA : 0x55);
        return senders.back().try_send(media::source::make_encoded_chunk(std::move(b), key));
    }
    void end_stream() { senders.back().close(); }
};

struct Record {
    std::uint32_t length;
    std::uint8_t flags;
};

// A video stream whose writes may take virtual time (a slow or stalled link).
class FakeLink;
// write_all is defined after FakeLink because it uses that class's members, and here the class is
// only declared.
class FakeVideoStream : public host::session::VideoStreamOut {
public:
    explicit FakeVideoStream(FakeLink* link) : link_(link) {}
    asio::awaitable<bool> write_all(std::span<const std::uint8_t> b) override;
    void finish() override { finished = true; }
    void set_priority(int p) override { priority = p; }

    std::vector<Record> records() const {
        std::vector<Record> out;
        std::size_t i = 0;
        // Each record is a 4-byte big-endian length, a flags byte and the payload: 00 00 01 2C 01
        // reads as length 300 with flags 1, and the next record starts 305 bytes on. A record is
        // listed once its header is complete, even if the payload has not fully arrived; leftover
        // bytes shorter than a header are ignored.
        while (i + 5 <= bytes.size()) {
            const std::uint32_t n = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                                    (std::uint32_t{bytes[i + 2]} << 8) | bytes[i + 3];
            out.push_back({n, bytes[i + 4]});
            i += 5 + n;
        }
        return out;
    }
    std::vector<std::uint8_t> bytes;
    bool finished = false;
    int priority = 0;

private:
    // Not owned; the link must outlive every write on the stream.
    FakeLink* link_;
};

class FakeLink : public host::session::SessionLink {
public:
    explicit FakeLink(std::shared_ptr<base::TaskClock> c) : clock(std::move(c)) {}
    std::shared_ptr<base::TaskClock> clock;
    base::Duration write_delay{0};
    bool write_fail = false;
    bool open_fails = false;
    bool closed = false;
    bool count_sent = true;  // false: written bytes never leave (unsent piles up)
    std::uint64_t sent = 0;
    host::session::ConnectionFigures base;
    std::vector<std::shared_ptr<FakeVideoStream>> streams;

    // Keeps the recorded stream alive after the sender dropped its handle.
    struct Proxy : host::session::VideoStreamOut {
        explicit Proxy(std::shared_ptr<FakeVideoStream> s) : s_(std::move(s)) {}
        asio::awaitable<bool> write_all(std::span<const std::uint8_t> b) override { return s_->write_all(b); }
        void finish() override { s_->finish(); }
        void set_priority(int p) override { s_->set_priority(p); }
        std::shared_ptr<FakeVideoStream> s_;
    };

    asio::awaitable<std::unique_ptr<host::session::VideoStreamOut>> open_uni() override {
        // A refused open leaves no entry in streams, so that list counts successful opens only.
        if (open_fails) co_return nullptr;
        auto s = std::make_shared<FakeVideoStream>(this);
        streams.push_back(s);
        // The session owns just the proxy, while streams shares the real stream, so its bytes,
        // priority and finished flag can still be read after the session lets go.
        co_return std::make_unique<Proxy>(s);
    }
    host::session::ConnectionFigures figures() const override {
        auto f = base;
        // The test may set or change base at any time without losing what was written: a base of
        // 1000 and 305 written bytes report 1305.
        f.bytes_sent += sent;
        return f;
    }
    bool is_closed() const override { return closed; }

};

inline asio::awaitable<bool> FakeVideoStream::write_all(std::span<const std::uint8_t> b) {
    // Failure is decided before the delay, so setting write_fail during a sleep affects only later
    // writes. The bytes are recorded after the sleep, so a stalled write stays invisible until the
    // clock moves on, and the caller's buffer has to remain valid until then.
    if (link_->write_fail) co_return false;
    if (link_->write_delay > base::Duration::zero()) co_await link_->clock->sleep_for(link_->write_delay);
    bytes.insert(bytes.end(), b.begin(), b.end());
    // With count_sent off the bytes still appear in the stream, but the link's figures do not
    // grow.
    if (link_->count_sent) link_->sent += b.size();
    co_return true;
}

struct ControlCall {
    std::string what;
    base::Instant at;
    std::variant<std::monostate, media::source::VideoInfo, host::session::VideoStatsFigures, std::vector<host::session::CursorMsg>,
                 std::pair<bool, std::string>>
        payload;
};

class FakeControl : public host::session::ControlWriter {
public:
    explicit FakeControl(std::shared_ptr<base::TaskClock> c) : clock(std::move(c)) {}
    std::shared_ptr<base::TaskClock> clock;
    std::vector<ControlCall> calls;
    bool fail = false;

    // An asio awaitable starts only when awaited, so this and the other message calls record
    // nothing until then.
    asio::awaitable<bool> video_start(const media::source::VideoInfo& info) override { co_return add("start", info); }
    asio::awaitable<bool> video_stop() override { co_return add("stop", std::monostate{}); }
    asio::awaitable<bool> video_stats(const host::session::VideoStatsFigures& s) override { co_return add("stats", s); }
    asio::awaitable<bool> cursor(const std::vector<host::session::CursorMsg>& m) override { co_return add("cursor", m); }
    asio::awaitable<bool> input_status(bool ok, const std::string& r) override {
        co_return add("input", std::make_pair(ok, r));
    }
    std::size_t count(const std::string& what) const {
        std::size_t n = 0;
        for (auto& c : calls) n += c.what == what;
        return n;
    }

private:
    template <class P>
    bool add(const char* what, P p) {
        // A failing writer records nothing, so calls lists only messages reported as delivered.
        if (fail) return false;
        calls.push_back({what, clock->now(), std::move(p)});
        return true;
    }
};

}  // namespace ryn::testing
