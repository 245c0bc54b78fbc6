// Error and LogMessage values: equality, deep copies, level conversion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Error.h"
#include "LogMessage.h"
#include "private/values/LogMessageImpl.h"

using Tervane::Quillora::Error;
using Tervane::Quillora::LogMessage;
using Tervane::Quillora::LogMessageImpl;

// Checks the two value types, Error and LogMessage, through their public getters, with
// LogMessageImpl used to fill messages from framework log records. Copies are tested by changing
// the source afterwards and reading the copy. One death test runs in child processes, since it
// needs a real process exit to destroy the static objects under a reader.
TEST(Error, EqualityComparesCodeAndEveryByte) {
    EXPECT_EQ(Error(), Error::NoError);
    EXPECT_EQ(Error::NoError.code(), Error::ZQ_NO_ERROR);
    EXPECT_TRUE(Error::NoError.description().empty());
    EXPECT_NE(Error(Error::ZQ_NO_ERROR, "x"), Error::NoError);
    EXPECT_EQ(Error(Error::ZQ_E_INVAL, "bad"), Error(Error::ZQ_E_INVAL, "bad"));
    EXPECT_NE(Error(Error::ZQ_E_INVAL, "bad"), Error(Error::ZQ_E_INVAL, "BAD"));
    EXPECT_NE(Error(Error::ZQ_E_INVAL, "bad"), Error(Error::ZQ_E_LIMIT, "bad"));
    // Same text with a trailing zero byte: length 4 against 3. A comparison that stopped at the
    // terminator would call the two equal.
    EXPECT_NE(Error(Error::ZQ_E_INVAL, "bad"), Error(Error::ZQ_E_INVAL, std::string("bad\0", 4)));
}

TEST(Error, CodesHaveTheirNumbers) {
    EXPECT_EQ(Error::ZQ_E_UNKNOWN, 1);
    EXPECT_EQ(Error::ZQ_E_NOT_FOUND, 3);
    EXPECT_EQ(Error::ZQ_E_INVAL, 8);
    EXPECT_EQ(Error::ZQ_E_RESOURCE, 9);
    EXPECT_EQ(Error::ZQ_E_TIMEOUT, 14);
    EXPECT_EQ(Error::ZQ_E_UNEXPECTED_UNSUBSCRIBE, 16);
}

TEST(Error, AssignmentCopiesIntoOwnRecord) {
    Error first(Error::ZQ_E_LIMIT, "first");
    Error second(Error::ZQ_E_ACCESS, "second");
    // Taken before the assignment on purpose: operator= writes into the existing record, so the
    // address stays valid. Replacing the record instead would leave this reference dangling.
    const std::string& ref = first.description();
    first = second;
    second = Error(Error::ZQ_E_SHUTDOWN, "third");
    EXPECT_EQ(first, Error(Error::ZQ_E_ACCESS, "second"));
    EXPECT_EQ(ref, "second");  // the reference still shows first's own record
    Error copy(second);
    second = Error::NoError;
    EXPECT_EQ(copy.description(), "third");
}

// A thread left running at exit reads NoError while the static objects go:
// every read sees code ZQ_NO_ERROR and an empty description, never a
// released record. Status 0: no read failed (a fault ends the process).
void read_no_error_through_exit() {
    // Needs no destructor, so the detached thread can go on writing it while exit tears down other
    // statics.
    static std::atomic<bool> reading{false};
    std::thread([] {
        for (;;) {
            // The copy comes before the flag is raised, so exit starts only after one full copy
            // has been made.
            const Error copy(Error::NoError);
            reading = true;
            if (Error::NoError.code() != Error::ZQ_NO_ERROR ||
                !Error::NoError.description().empty() || copy != Error::NoError)
                _exit(7);
        }
    }).detach();
    while (!reading.load()) usleep(10);
    // Runs the static destructors while the detached thread is still looping, which is the overlap
    // under test.
    std::exit(0);
}

TEST(ErrorDeathTest, NoErrorReadsAlikeWhileTheStaticObjectsGo) {
    // This style runs the child from a fresh start of the test binary instead of continuing
    // straight from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Several processes: the reads must meet the destruction.
    for (int i = 0; i < 20; ++i)
        EXPECT_EXIT(read_no_error_through_exit(), ::testing::ExitedWithCode(0), "");
}

TEST(LogMessage, DefaultIsEmpty) {
    LogMessage m;
    EXPECT_EQ(m.get_text(), "");
    EXPECT_EQ(m.get_filename(), "");
    EXPECT_EQ(m.get_time(), 0);
    EXPECT_EQ(m.get_microseconds(), 0u);
    EXPECT_EQ(m.get_level(), LogMessage::LOG_ALL);
    EXPECT_EQ(m.get_line_number(), 0);
    EXPECT_EQ(m.get_thread_id(), 0u);
}

TEST(LogMessage, ConvertFromVorn) {
    // Covers both ends of the range and the values just outside it: 6 still maps to its own level,
    // while 7 and -1 fall back to LOG_ALL.
    const struct {
        int in;
        LogMessage::LogLevel out;
    } cases[] = {{0, LogMessage::LOG_ALL},  {1, LogMessage::LOG_DEBUG}, {4, LogMessage::LOG_ERROR},
                 {6, LogMessage::LOG_NONE}, {7, LogMessage::LOG_ALL},   {-1, LogMessage::LOG_ALL}};
    for (const auto& c : cases)
        EXPECT_EQ(LogMessageImpl::convert_from_vorn(static_cast<vorn::LogLevel>(c.in)), c.out)
            << c.in;
}

TEST(LogMessage, CopyValuesReplacesTheRecord) {
    vorn::Logger::Message a("first text", vorn::VORN_LOG_WARN, "/src/dir/a.cpp", 12);
    vorn::Logger::Message b("second text", vorn::VORN_LOG_ERROR, "b.cpp", 34);
    LogMessage m;
    LogMessageImpl::copy_values(m, a);
    LogMessageImpl::copy_values(m, b);
    EXPECT_EQ(m.get_text(), "second text");
    EXPECT_EQ(m.get_filename(), "b.cpp");
    EXPECT_EQ(m.get_level(), LogMessage::LOG_ERROR);
    EXPECT_EQ(m.get_line_number(), 34);
    // Thread id and times are set when the record is built, so they are compared with the record
    // and not with constants.
    EXPECT_EQ(m.get_thread_id(), b.m_tid);
    EXPECT_EQ(m.get_time(), b.m_time);
    EXPECT_EQ(m.get_microseconds(), b.m_time_us);

    LogMessage copy(m);
    LogMessageImpl::copy_values(m, a);
    EXPECT_EQ(copy.get_text(), "second text");
    // The record was built with "/src/dir/a.cpp"; copy_values takes the file field as it is, so
    // the directory was already gone from the record.
    EXPECT_EQ(m.get_filename(), "a.cpp");
    copy = m;
    EXPECT_EQ(copy.get_text(), "first text");
}
