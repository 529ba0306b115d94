#pragma once
// Known hosts: the hosts a viewer trusts, kept in the settings record, the rows in which they are
// shown, and the removal of one host from the list.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "identity/fingerprint.hpp"
#include "wire/command_error.hpp"

namespace ryn::identity {

struct KnownHost {
    Fingerprint fingerprint{};
    std::string last_addr;  // may be empty
    std::optional<std::string> host_name;
    friend bool operator==(const KnownHost&, const KnownHost&) = default;
};

// A known host as the settings file gives it: the fingerprint still the text that was stored.
struct KnownHostText {
    std::string fingerprint_hex;
    std::string last_addr;
    std::optional<std::string> host_name;
    friend bool operator==(const KnownHostText&, const KnownHostText&) = default;
};

struct KnownHostView {
    std::optional<std::string> device_id;
    std::string fingerprint_hex;  // 64 lower-case hex digits
    std::string fingerprint_display;
    std::string last_addr;
    std::optional<std::string> host_name;

    static KnownHostView from_known_host(const KnownHost& host);
    friend bool operator==(const KnownHostView&, const KnownHostView&) = default;
};

// The list as the settings loader keeps it: only entries whose trimmed text is 64 hex digits,
// later duplicates dropped, order kept.
std::vector<KnownHost> clean_known_hosts(std::vector<KnownHostText> hosts);

std::vector<KnownHostView> known_host_views(const std::vector<KnownHost>& hosts);
// [{"device_id":...,"fingerprint_hex":...,"fingerprint_display":...,"last_addr":...,
//   "host_name":...},...] with no white space; absent values as null.
std::string write_known_host_views_json(const std::vector<KnownHostView>& views);

// What the removal needs of the application: the settings record behind its lock, the settings
// writer and the text log. The settings file itself belongs to the application shell.
struct Settings {
    std::vector<KnownHost> known_hosts;
};

class SettingsAccess {
public:
    virtual ~SettingsAccess() = default;
    virtual std::mutex& settings_mutex() = 0;
    virtual Settings& settings() = 0;  // only under settings_mutex()
    virtual base::Status<std::string> save_settings(const Settings& settings) = 0;
    virtual void log_line(std::string_view file_name, std::string_view text) = 0;
};

using wire::CommandError;

// Removes every entry with this fingerprint and saves the settings, also when nothing was removed;
// on a failed save the record is put back. Result: the remaining rows.
base::Result<std::vector<KnownHostView>, CommandError> remove_known_host_blocking(SettingsAccess& app,
                                                                            const Fingerprint& fingerprint);

// The argument trimmed of Unicode white space, read as 64 hex digits of either case.
std::optional<Fingerprint> read_fingerprint_argument(std::string_view argument);

}  // namespace ryn::identity
