// The library's C hooks and version banner.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "vorn/proc/vorn_LibHooks.h"

TEST(vorn_LibHooks, LifeCycleHooksDoNothingInAnyOrder) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(0, vorn_cleanup());
        EXPECT_EQ(0, vorn_initialize());
        EXPECT_EQ(0, vorn_checked_initialize());
        EXPECT_EQ(0, vorn_initialize());
    }
    // The null check is an ASSERT because strncmp on the next line would read through the pointer;
    // a failure here ends the test first.
    ASSERT_NE(nullptr, vorn_label);
    EXPECT_EQ(0, strncmp(vorn_label, "@(#)", 4));
}

TEST(vorn_LibHooks, AbortOnErrWithZeroReturnsQuietly) {
    testing::internal::CaptureStderr();
    // An error of zero must return before the file name or line number matters, so the second call
    // passes a null name and line -1.
    EXPECT_EQ(0, vorn_abort_on_err(0, "x.c", 12));
    EXPECT_EQ(0, vorn_abort_on_err(0, nullptr, -1));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST(vorn_LibHooks, AbortOnErrWritesPanicLineAndAborts) {
    EXPECT_EXIT(vorn_abort_on_err(5, "x.c", 12), testing::KilledBySignal(SIGABRT),
                "^PANIC: Err:5 File: x\\.c Line: 12\n$");
}
