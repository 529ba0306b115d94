#pragma once
// Points XDG_DATA_HOME (and so the program's data and logs folders) at a fresh temporary folder
// for the whole test program, so that code under test never writes into the real user's folder.
// Include it in any test file whose code may log or save.

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/temp_dir.hpp"

namespace ryn::testing {

class IsolatedDataHome : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = new TempDir();
        ::setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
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
