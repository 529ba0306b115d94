#pragma once
// Assertions for coroutine test bodies, where gtest's ASSERT_* (a plain return) cannot be used:
// the failure is recorded and the coroutine returns.

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(c)                         \
    do {                                          \
        if (!(c)) {                               \
            ADD_FAILURE() << "expected: " << #c; \
            co_return;                            \
        }                                         \
    } while (false)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))
#define CO_ASSERT_NE(a, b) CO_ASSERT_TRUE((a) != (b))
