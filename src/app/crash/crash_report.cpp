/*
 * Turns the crash marker of an earlier run into a detail text and a notice for the user. The
 * marker is one line of time, state and message parted by tabs, as the fault hook writes it.
 * Reading also removes the file, and damaged fields fall back to empty values instead of failing.
 */
#include "app/crash/crash_report.hpp"

#include <climits>
#include <fstream>
#include <sstream>

#include "app/crash/fault_hook.hpp"
#include "logs/utc_time.hpp"
#include "wire/text_clean.hpp"

namespace ryn::app::crash {

namespace {

std::optional<std::int64_t> parse_i64(std::string_view t) {
    if (t.empty()) return std::nullopt;
    std::size_t i = 0;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        i = 1;
    }
    if (i == t.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(t[i] - '0');
        if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    }
    if (!neg && v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    // Negated while still unsigned, because 2^63 does not fit a positive int64: with a minus sign
    // it becomes the smallest int64 without signed overflow.
    return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

std::optional<std::uint8_t> parse_u8(std::string_view t) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    // Three digits at most keep v at 999 or less until the 255 test; "007" is 7, "0007" is
    // refused.
    if (t.empty() || t.size() > 3) return std::nullopt;
    unsigned v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 255) return std::nullopt;
    return static_cast<std::uint8_t>(v);
}

}  // namespace

CrashReport parse_crash_marker(const std::string& raw) {
    CrashReport r;
    std::string line = raw.substr(0, raw.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto tab1 = line.find('\t');
    if (!line.empty() && tab1 != std::string::npos) {
        // Only the first two tabs part fields; later ones belong to the message. 1704067200, tab,
        // 2, tab, x gives the detail "2024-01-01 00:00:00 UTC · paylaşım açıktı · x".
        const auto tab2 = line.find('\t', tab1 + 1);
        const std::string_view view(line);
        auto time = parse_i64(wire::trim_white_space(view.substr(0, tab1)));
        auto state = parse_u8(
            wire::trim_white_space(view.substr(tab1 + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab1 - 1)));
        // Time and state count only together: if either is unreadable, both stay 0 and the message
        // is dropped too.
        if (time && state) {
            r.time = *time;
            r.state = *state;
            if (tab2 != std::string::npos) r.message = std::string(wire::cut_to_chars(wire::trim_white_space(view.substr(tab2 + 1)), kFaultTextMaxChars));
        }
    }
    if (r.time > 0) r.detail = logs::format_log_time(r.time) + " UTC · ";
    // States other than 2 and 3 read as sharing closed, the 0 of a damaged marker included.
    r.detail += r.state == 2 ? "paylaşım açıktı" : r.state == 3 ? "paylaşım açıktı, biri bağlıydı" : "paylaşım kapalıydı";
    if (!r.message.empty()) r.detail += " · " + r.message;

    r.notice_message = "Uygulama bir önceki çalışmasında beklenmedik şekilde kapandı.";
    if (r.state == 3) {
        r.notice_message += " O sırada bu bilgisayara biri bağlıydı; bağlantı kesildi ve paylaşım kapandı.";
    } else if (r.state == 2) {
        r.notice_message += " O sırada paylaşım açıktı; paylaşım kapandı.";
    }
    r.notice_message += " Paylaşımı yeniden açmanız gerekebilir. Sorun yinelenirse Molvenia desteğine haber verin.";
    return r;
}

std::optional<CrashReport> take_crash_report(const std::filesystem::path& data_dir) {
    const auto path = data_dir / kCrashMarkerFile;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    in.close();
    std::error_code ec;
    // The fault hook creates the marker with O_EXCL, so an old file left in place would keep the
    // next fault's marker from being written.
    std::filesystem::remove(path, ec);
    return parse_crash_marker(ss.str());
}

}  // namespace ryn::app::crash
