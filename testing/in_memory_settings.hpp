#pragma once
// A settings record kept in memory for tests: a save can be told to fail, every successful save
// and every log line is kept for inspection.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/known_hosts.hpp"

namespace ryn::testing {

class InMemorySettings final : public identity::SettingsAccess {
public:
    std::mutex& settings_mutex() override { return mutex_; }
    identity::Settings& settings() override { return settings_; }
    base::Status<std::string> save_settings(const identity::Settings& settings) override {
        if (fail_saves_with) return base::Err{*fail_saves_with};
        saved.push_back(settings);
        return base::ok;
    }
    void log_line(std::string_view file_name, std::string_view text) override {
        log.push_back(std::string(file_name) + ": " + std::string(text));
    }

    std::optional<std::string> fail_saves_with;  // set: every save fails with this text
    std::vector<identity::Settings> saved;                 // every successful save, in order
    std::vector<std::string> log;                // "<file>: <text>"

private:
    std::mutex mutex_;
    identity::Settings settings_;
};

}  // namespace ryn::testing
