#pragma once
// The body of the thread "ryn-olay": every report of a sharing run (the engine's connection and
// file events, capture state, internet registration) becomes audit rows within their rate limits,
// host notices, changes of the hosting record with a publication, consent bookkeeping, video
// targets for the capture job and the saved list of seen viewers.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "app/hosting/hosting.hpp"
#include "app/hosting/row_limiter.hpp"
#include "app/hosting/video_targets.hpp"
#include "base/bounded_queue.hpp"
#include "host/host_event.hpp"
#include "media/source/capture_types.hpp"
#include "rendezvous/registration.hpp"

namespace ryn::app::hosting {

// One message on the run's event channel.
struct HostingEvent {
    struct Finish {};
    std::variant<host::HostEvent, media::source::CaptureState, rendezvous::RegistrationState, Finish> what;
};

using HostingEventQueue = base::BoundedQueue<HostingEvent>;

// What the handler reaches outside the hosting record.
struct HostEventLinks {
    std::uint32_t generation = 0;
    std::shared_ptr<std::atomic<bool>> events_enabled = std::make_shared<std::atomic<bool>>(true);
    std::function<void()> notify_input_session_end;
    // Capture failed (true) or works again (false): input is refused meanwhile.
    std::function<void(bool)> set_capture_failed;
    std::function<void(VideoTargets)> set_video_targets;
    std::function<void(const std::string&)> log;
    // A fault of the event loop: release held input, log, audit and have sharing stopped.
    std::function<void()> report_failure;
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::function<std::int64_t()> unix_millis;
};

class HostEventHandler {
public:
    HostEventHandler(std::shared_ptr<Hosting> hosting, HostEventLinks links);

    void apply(const HostingEvent& event);
    // Drains the queue until Finish, a closed and empty queue, or events turned off; then writes
    // the end row of a session still recorded. Sums of file operations are written when their
    // window is over, whether or not another event comes. A fault is reported once.
    void run(HostingEventQueue& queue);

private:
    struct SessionRecord {
        identity::PeerIdentity peer;
        host::admission::SocketAddress remote;
        std::uint64_t session_id = 0;
        bool relayed = false;
    };
    struct PendingRecord {
        identity::PeerIdentity peer;
        std::string addr;
        std::optional<std::string> name;
        std::uint64_t request_id = 0;
        bool relayed = false;
    };

    void on_refused(const host::event::Refused& e);
    void on_consent_requested(const host::event::ConsentRequested& e);
    void on_consent_closed(const host::event::ConsentClosed& e);
    void on_session_started(const host::event::SessionStarted& e);
    void on_session_ended(const host::event::SessionEnded& e);
    // `count`: the operations of its peer, kind and outcome it stands for.
    void on_files(const files::host::FileActivity& a, std::uint64_t count);
    // Writes the row of one file operation; `count` > 1: it stands for that many of its kind.
    void write_file_row(const files::host::FileActivity& a, std::uint64_t count);
    // Writes the sums of file operations whose window has passed (all of them: `all`).
    void report_file_sums(std::chrono::steady_clock::time_point now, bool all);
    // When the next sum's window is over; nothing while no sum holds anything.
    std::optional<std::chrono::steady_clock::time_point> next_file_sum_due() const;
    void on_capture(const media::source::CaptureState& s);
    void on_internet(const rendezvous::RegistrationState& s);
    void audit(const std::string& tip, std::optional<std::string> karsi, std::optional<std::string> parmak_izi,
               std::optional<std::string> detay);
    void summary(std::uint32_t count);
    settings::VideoQuality quality();

    std::shared_ptr<Hosting> hosting_;
    HostEventLinks links_;
    std::optional<PendingRecord> pending_;
    std::optional<SessionRecord> session_;
    std::optional<media::source::CaptureState> last_capture_;
    RowLimiter refusal_rows_;
    RowLimiter pin_rows_;
    RowLimiterStage listing_rows_;
    // Downloads and uploads, summed per session (its address), kind and outcome as refused
    // connections are: the first row at once, the rest counted and written as one row with their
    // count once 10 s have passed, when the session ends and when the run ends. A viewer
    // repeating a refused request cannot write a row per request, nor one fetching small files
    // push the owner's older transfer records out of the kept ones.
    struct FileSum {
        std::chrono::steady_clock::time_point window_start;
        std::uint64_t pending = 0;
        std::uint64_t pending_bytes = 0;
        files::host::FileActivity last;
    };
    std::map<std::tuple<std::string, files::host::FileActivityKind, bool>, FileSum> file_sums_;
    std::string last_internet_;
    bool pin_escalation_reported_ = false;
};

// "internet aktarıcısı üzerinden" for the relay, else the address; with the name the viewer gave.
std::string describe_route(const std::string& addr, const std::optional<std::string>& name, bool relayed);

}  // namespace ryn::app::hosting
