#pragma once
// Test support: collects the lines the transport and the rendezvous client log while it lives,
// and puts the default sinks back when it ends.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace ryn::testing {

struct NetworkLog {
    NetworkLog() {
        base::install_log_sinks({.network = [this](std::string_view l) {
            std::lock_guard lock(mutex);
            lines.emplace_back(l);
        }});
    }
    ~NetworkLog() { base::install_log_sinks({}); }
    NetworkLog(const NetworkLog&) = delete;
    NetworkLog& operator=(const NetworkLog&) = delete;

    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return lines;
    }

    std::mutex mutex;
    std::vector<std::string> lines;
};

}  // namespace ryn::testing
