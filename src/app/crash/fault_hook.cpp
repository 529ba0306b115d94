/*
 * Records faults along two paths. Exceptions go through report_fault, which releases held inputs,
 * writes a crash log line and the marker for the next start, and keeps the text in memory. Fatal
 * signals go through on_fatal_signal, which writes the same two records from buffers, paths and a
 * descriptor prepared beforehand, since a handler may neither allocate nor lock. Two flags keep
 * one crash from being reported twice.
 */
#include "app/crash/fault_hook.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/crash/fault_state.hpp"
#include "logs/data_folder.hpp"
#include "logs/text_log.hpp"
#include "logs/utc_time.hpp"
#include "text/app_version.hpp"
#include "wire/text_clean.hpp"

namespace ryn::app::crash {

namespace {

std::string crash_log_line(const std::string& text, std::uint8_t state, std::uint32_t released) {
    std::string line = std::string("v") + text::kAppVersion + " panik @ " + text;
    if (state == 2) line += " · paylaşım açıktı";
    if (state >= 3) line += " · paylaşım açıktı, biri bağlıydı";
    if (released > 0) line += " · basılı kalan " + std::to_string(released) + " tuş/düğme bırakıldı";
    return line;
}

void write_marker(const std::string& text, std::uint8_t state) {
    auto dir = logs::current_data_dir();
    if (!dir) return;
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return;
    // O_EXCL refuses an existing marker, so of several faults before the next start the first one
    // stays on record. Mode 0600 keeps the file to its owner.
    int fd = ::open((*dir / kCrashMarkerFile).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Time, state and text with a tab between, the layout parse_crash_marker splits.
    std::string content = std::to_string(logs::unix_seconds_now()) + "\t" + std::to_string(state) + "\t" +
                          wire::blank_controls_cut(text, kFaultTextMaxChars);
    ssize_t ignored = ::write(fd, content.data(), content.size());
    (void)ignored;
    ::close(fd);
}

// ----- state for the signal handlers: prepared before any fault, read without locks -----

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previous[65];
std::terminate_handler g_previous_terminate = nullptr;
// Set by on_terminate before it aborts, so the SIGABRT that follows is not reported a second time.
std::atomic<bool> g_fatal_reported{false};
// Set by the first handler to run and not cleared: a different fatal signal, from another thread
// or from inside the handler, goes straight to the previous action.
std::atomic<bool> g_in_signal{false};
// -1 while no log is open. Atomic because refresh_fault_handler_paths may swap it while a handler
// reads it.
std::atomic<int> g_crash_log_fd{-1};
// Plain arrays filled ahead of time, because a handler must not build a path on the heap. An empty
// string means not prepared.
char g_data_dir[4096];
char g_logs_dir[4200];
char g_crash_log_path[4300];
char g_marker_path[4200];
std::mutex g_paths_mutex;

// Appends up to cap and returns the new end, to be passed in again as `at`. Writes no terminator;
// text that does not fit is cut off.
std::size_t put_text(char* out, std::size_t at, std::size_t cap, const char* text) noexcept {
    while (*text != '\0' && at < cap) out[at++] = *text++;
    return at;
}

// Digits come out lowest first and are copied in reverse: 305 is stored as 5, 0, 3. The do loop
// gives 0 its one digit.
std::size_t put_unsigned(char* out, std::size_t at, std::size_t cap, std::uint64_t v) noexcept {
    char digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0 && at < cap) out[at++] = digits[--n];
    return at;
}

const char* signal_name(int sig) noexcept {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "sinyal";
    }
}

// Only async-signal-safe calls from here on: clock_gettime, write, open, mkdir, close, poll, read,
// sigaction, raise. Held inputs go first, through the releaser made for handlers (raw requests on
// an X connection prepared before any fault).
void on_fatal_signal(int sig, siginfo_t*, void*) {
    if (!g_in_signal.exchange(true) && !g_fatal_reported.load()) {
        const std::uint32_t released = release_held_inputs_in_signal_now();
        struct timespec ts {};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        // A clock before 1970 counts as 0, as the marker's time is written unsigned below.
        const std::int64_t now = ts.tv_sec < 0 ? 0 : ts.tv_sec;
        const std::uint8_t state = g_last_sharing_state.load();

        char line[512];
        std::size_t n = 0;
        line[n++] = '[';
        n += logs::format_log_time_into(line + n, sizeof line - n, now);
        n = put_text(line, n, sizeof line, " UTC] v");
        n = put_text(line, n, sizeof line, text::kAppVersion);
        n = put_text(line, n, sizeof line, " panik @ sinyal: ");
        n = put_text(line, n, sizeof line, signal_name(sig));
        if (state == 2) n = put_text(line, n, sizeof line, " · paylaşım açıktı");
        if (state >= 3) n = put_text(line, n, sizeof line, " · paylaşım açıktı, biri bağlıydı");
        if (released > 0) {
            n = put_text(line, n, sizeof line, " · basılı kalan ");
            n = put_unsigned(line, n, sizeof line, released);
            n = put_text(line, n, sizeof line, " tuş/düğme bırakıldı");
        }
        if (n < sizeof line) line[n++] = '\n';
        int log_fd = g_crash_log_fd.load();
        if (log_fd < 0 && g_crash_log_path[0] != '\0') {
            // Nothing was open yet (a fault before start-up): open, creating the folders.
            ::mkdir(g_data_dir, 0700);
            ::mkdir(g_logs_dir, 0700);
            log_fd = ::open(g_crash_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        }
        if (log_fd >= 0) {
            ssize_t ignored = ::write(log_fd, line, n);
            (void)ignored;
        }

        if (g_marker_path[0] != '\0') {
            ::mkdir(g_data_dir, 0700);
            int fd = ::open(g_marker_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                char marker[128];
                std::size_t m = put_unsigned(marker, 0, sizeof marker, static_cast<std::uint64_t>(now));
                m = put_text(marker, m, sizeof marker, "\t");
                m = put_unsigned(marker, m, sizeof marker, state);
                m = put_text(marker, m, sizeof marker, "\tsinyal: ");
                m = put_text(marker, m, sizeof marker, signal_name(sig));
                ssize_t ignored = ::write(fd, marker, m);
                (void)ignored;
                ::close(fd);
            }
        }
        g_panic_count.fetch_add(1);
    }
    // The previous behaviour: put its action back and deliver the signal again once we return.
    ::sigaction(sig, &g_previous[sig], nullptr);
    ::raise(sig);
}

std::string place_text(base::SourcePlace where) {
    return std::string(where.file_name()) + ":" + std::to_string(where.line());
}

void on_task_fault(std::exception_ptr error, base::SourcePlace where) noexcept {
    try {
        report_fault(place_text(where), exception_payload(error));
    } catch (...) {
        // The hook never fails.
    }
}

// With no current exception, as after a plain std::terminate call, the payload is the fallback
// text. The earlier terminate handler still gets its turn; abort covers its absence.
[[noreturn]] void on_terminate() {
    g_fatal_reported.store(true);
    report_fault("yakalanmamış istisna", exception_payload(std::current_exception()));
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

}  // namespace

std::string fault_text(std::string_view location, std::string_view payload) {
    std::string t(location);
    t += ": ";
    t += payload;
    return t;
}

// Rethrows to learn the type. Strings thrown directly are caught apart because they do not derive
// from std::exception; a null const char* gets the fallback text.
std::string exception_payload(std::exception_ptr error) {
    if (!error) return "bilinmeyen panik";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s != nullptr ? s : "bilinmeyen panik";
    } catch (...) {
        return "bilinmeyen panik";
    }
}

void report_fault(std::string_view location, std::string_view payload) {
    try {
        // Comes first because nothing after it is sure to run: an exception from the log or the
        // marker ends the report, and the keys would stay held.
        const std::uint32_t released = release_held_inputs_now();
        const std::string text = fault_text(location, payload);
        const std::uint8_t state = g_last_sharing_state.load();
        logs::log_line(logs::kCrashLog, crash_log_line(text, state, released));
        write_marker(text, state);
        g_panic_count.fetch_add(1);
        LastPanicText& last = last_panic_text();
        // If another thread holds the lock, the stored text is left as it was; waiting here could
        // stall the faulting thread.
        std::unique_lock lock(last.mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            std::string cut;
            std::size_t count = 0;
            // Counts characters, not bytes: the inner loop takes in the UTF-8 continuation bytes,
            // so "ş", two bytes long, counts once and is not split.
            for (std::size_t i = 0; i < text.size() && count < kFaultTextMaxChars; ++count) {
                std::size_t start = i++;
                while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
                cut.append(text, start, i - start);
            }
            last.text = std::move(cut);
        }
    } catch (...) {
        // The hook never fails.
    }
}

// The handler knows only these copies, so a change of folder reaches it through a new call. With
// create false nothing is made on disk; a missing log leaves the descriptor at -1, and the handler
// then opens it by path.
void refresh_fault_handler_paths(bool create) {
    std::lock_guard lock(g_paths_mutex);
    auto data = logs::current_data_dir();
    auto logs = logs::current_logs_dir();
    if (logs) {
        const auto log_path = *logs / std::string(logs::kCrashLog);
        int flags = O_WRONLY | O_APPEND | O_CLOEXEC;
        if (create) {
            std::error_code ec;
            std::filesystem::create_directories(*logs, ec);
            flags |= O_CREAT;
        }
        int fd = ::open(log_path.c_str(), flags, 0600);
        int old = g_crash_log_fd.exchange(fd);
        if (old >= 0) ::close(old);
        const std::string l = logs->string();
        const std::string p = log_path.string();
        if (l.size() < sizeof g_logs_dir && p.size() < sizeof g_crash_log_path) {
            std::memcpy(g_logs_dir, l.c_str(), l.size() + 1);
            std::memcpy(g_crash_log_path, p.c_str(), p.size() + 1);
        }
    }
    if (data) {
        const std::string d = data->string();
        const std::string m = (*data / kCrashMarkerFile).string();
        if (d.size() < sizeof g_data_dir && m.size() < sizeof g_marker_path) {
            g_marker_path[0] = '\0';
            std::memcpy(g_data_dir, d.c_str(), d.size() + 1);
            std::memcpy(g_marker_path, m.c_str(), m.size() + 1);
        }
    }
}

namespace {

// The alternate stack of one thread; taken down before its memory goes at thread exit.
struct AltStack {
    std::unique_ptr<char[]> memory;
    ~AltStack() {
        if (!memory) return;
        stack_t current{};
        // Disabled only if this memory is still the thread's stack; one installed since by other
        // code is left alone.
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory.get()) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
    }
};

}  // namespace

void install_alt_signal_stack() {
    // A thread that already has one (the sanitizer runtime gives every thread its own) keeps it.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    constexpr std::size_t kSize = 64 * 1024;  // enough for the handler even after a stack overflow
    // sigaltstack works for the calling thread only, so each thread needs its own call;
    // thread_local ties the memory to that thread's life.
    thread_local AltStack stack;
    if (stack.memory) return;
    stack.memory = std::make_unique<char[]>(kSize);
    stack_t ss{};
    ss.ss_sp = stack.memory.get();
    ss.ss_size = kSize;
    ss.ss_flags = 0;
    ::sigaltstack(&ss, nullptr);
}

void install_task_fault_handler() { base::set_task_fault_handler(on_task_fault); }

// Call once: a second call would store these same handlers as the previous ones, and they would
// hand a fault back to themselves. Paths are filled before the signal handlers go in, so the first
// signal already finds them.
void install_fault_handlers() {
    g_previous_terminate = std::set_terminate(on_terminate);
    install_task_fault_handler();
    refresh_fault_handler_paths(false);
    install_alt_signal_stack();
    for (int sig : kSignals) {
        struct sigaction sa {};
        sa.sa_sigaction = on_fatal_signal;
        // SA_ONSTACK runs the handler on the alternate stack; after a stack overflow the normal
        // one has no room for it.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        ::sigaction(sig, &sa, &g_previous[sig]);
    }
}

void run_guarded(const std::function<void()>& body, base::SourcePlace where) noexcept {
    try {
        body();
    } catch (...) {
        report_fault(place_text(where), exception_payload(std::current_exception()));
    }
}

// Starts the body again at once after each fault and returns when it ends normally, so the body
// must be able to start over from whatever state the fault left.
void run_guarded_until_done(const std::function<void()>& body, base::SourcePlace where) noexcept {
    for (;;) {
        bool faulted = false;
        run_guarded(
            [&] {
                // run_guarded swallows the exception, so the fault is noted here on the way and
                // thrown on for the report.
                try {
                    body();
                } catch (...) {
                    faulted = true;
                    throw;
                }
            },
            where);
        if (!faulted) return;
    }
}

}  // namespace ryn::app::crash
