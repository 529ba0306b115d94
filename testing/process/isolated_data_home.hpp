#pragma once
// Gives the whole test program a home folder of its own, a fresh temporary folder: HOME and the
// XDG data, configuration, cache and state folders point into it (and so the program's data and
// logs folders, WebKit's storage and caches, the window manager's and the graphics driver's
// files), so that neither the code under test nor what a test starts (a browser engine, a window
// manager, another program) writes into the real user's folder. Include it in any test file whose
// code may log or save, or that starts WebKit or a window manager (testing/x11/x_session.hpp does).
// Set before the first test runs: GLib reads these folders once, at their first use.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/temp_dir.hpp"

namespace ryn::testing {

class IsolatedDataHome : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = new TempDir();
        const auto& home = dir_->path();
        ::setenv("HOME", home.c_str(), 1);
        const struct {
            const char* variable;
            const char* folder;
        } folders[] = {{"XDG_DATA_HOME", ".local/share"},
                       {"XDG_CONFIG_HOME", ".config"},
                       {"XDG_CACHE_HOME", ".cache"},
                       {"XDG_STATE_HOME", ".local/state"}};
        for (const auto& f : folders) {
            std::filesystem::create_directories(home / f.folder);
            ::setenv(f.variable, (home / f.folder).c_str(), 1);
        }
    }
    void TearDown() override {
        delete dir_;
        dir_ = nullptr;
    }

private:
    TempDir* dir_ = nullptr;
};

inline ::testing::Environment* const kIsolatedDataHome =
    ::testing::AddGlobalTestEnvironment(new IsolatedDataHome());

}  // namespace ryn::testing
