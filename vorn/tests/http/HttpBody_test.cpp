// HTTP body: plain buffer work and reads, and the hand-over of a body that a
// producer thread streams to one consumer through its condition lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv_hang_guard.h"
#include "vorn/http/vorn_HttpBody.h"
#include "vorn/sys/vorn_sys_mutex.h"

using vorn::HttpBody;

namespace {

std::string read_some(HttpBody& b, size_t n, int* result) {
    std::string out(n, '\0');
    *result = b.read(&out[0], n);
    out.resize(*result > 0 ? static_cast<size_t>(*result) : 0);
    return out;
}

}  // namespace

TEST(HttpBody, NewBodyIsEmptyAndUndefined) {
    HttpBody b;
    EXPECT_EQ(0u, b.size());
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_UNDEFINED, b.status());
    EXPECT_EQ(512u, b.buffer().capacity());
    int r = -5;
    read_some(b, 10, &r);
    EXPECT_EQ(0, r);
}

TEST(HttpBody, ReadsConsumeFromTheFrontAndReportErrorsLast) {
    HttpBody b;
    const unsigned char* start = b.buffer().data();
    b.append("hello", 5, vorn::HTTPCONTENTSTATUS_ERROR).append(std::string(" world"));
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_ERROR, b.status());
    EXPECT_STREQ("hello world", b.c_str());
    int r = 0;
    EXPECT_EQ("hel", read_some(b, 3, &r));
    EXPECT_EQ("lo world", read_some(b, 100, &r));
    EXPECT_EQ(8, r);
    EXPECT_TRUE(b.empty());
    read_some(b, 100, &r);
    EXPECT_EQ(-1, r);

    // After the front was taken, appending starts at the buffer's start again.
    b.status(vorn::HTTPCONTENTSTATUS_COMPLETE);
    b.append("xy", 2);
    EXPECT_EQ(start, b.buffer().data());
    EXPECT_STREQ("xy", b.c_str_nc());
    read_some(b, 100, &r);
    read_some(b, 100, &r);
    EXPECT_EQ(0, r);  // end of a completed body
}

TEST(HttpBody, ClearKeepsTheStatusAndCopiesCarryBytesAndStatus) {
    HttpBody b;
    b.assign("abc", 3, vorn::HTTPCONTENTSTATUS_COMPLETE);
    HttpBody copy(b);
    b.clear();
    EXPECT_EQ(0u, b.size());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_COMPLETE, b.status());
    EXPECT_STREQ("abc", copy.c_str());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_COMPLETE, copy.status());

    const std::string big(2000, 'q');
    HttpBody large;
    large.append(big, vorn::HTTPCONTENTSTATUS_CONTINUE);
    b = large;
    EXPECT_EQ(big, std::string(b.c_str(), b.size()));
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_CONTINUE, b.status());
    b = b;
    EXPECT_EQ(big.size(), b.size());

    vorn::DynBuffer other(16);
    other.append("zz", 2);
    b.swap(other, vorn::HTTPCONTENTSTATUS_ERROR);
    EXPECT_STREQ("zz", b.c_str());
    EXPECT_EQ(big.size(), other.size());
    b.swap(copy);
    EXPECT_STREQ("abc", b.c_str());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_COMPLETE, b.status());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_ERROR, copy.status());
}

TEST(HttpBody, DirectBufferWork) {
    HttpBody b;
    unsigned char* p = b.reserve(4);
    std::memcpy(p, "wxyz", 4);
    b.commit(4);
    b.erase(1);
    EXPECT_EQ('x', b[0]);
    b.resize(2);
    EXPECT_STREQ("xy", b.c_str());
}

// The producer side of a streamed body, as the blocking client runs it.
class StreamedBody : public ::testing::Test {
protected:
    void SetUp() override {
        body.status(vorn::HTTPCONTENTSTATUS_CONTINUE);
        body.attach_lock(&lock);
    }
    void TearDown() override {
        if (producer.joinable()) producer.join();
    }
    // Appends `pieces` one after the other, pausing before each.
    void produce(std::vector<std::pair<std::string, vorn::HttpContentStatus>> pieces) {
        producer = std::thread([this, pieces] {
            for (const auto& p : pieces) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                body.append(p.first.data(), p.first.size(), p.second);
            }
        });
    }

    vorn::ConditionLock lock;
    HttpBody body;
    std::thread producer;
};

TEST_F(StreamedBody, ReadWakesOnEachAppendAndDetachesAtTheEnd) {
    produce({{"abc", vorn::HTTPCONTENTSTATUS_CONTINUE}, {"de", vorn::HTTPCONTENTSTATUS_COMPLETE}});
    int r = 0;
    EXPECT_EQ("abc", read_some(body, 100, &r));
    EXPECT_TRUE(body.streamed());
    EXPECT_EQ("de", read_some(body, 100, &r));
    EXPECT_FALSE(body.streamed());
    read_some(body, 100, &r);
    EXPECT_EQ(0, r);
}

TEST_F(StreamedBody, ReadAfterAnErrorEndReturnsMinusOne) {
    produce({{"", vorn::HTTPCONTENTSTATUS_ERROR}});
    int r = 0;
    read_some(body, 100, &r);
    EXPECT_EQ(-1, r);
    EXPECT_FALSE(body.streamed());
}

TEST_F(StreamedBody, CopyAndSizeWaitForTheFinalAppend) {
    produce({{"ab", vorn::HTTPCONTENTSTATUS_CONTINUE},
             {"cd", vorn::HTTPCONTENTSTATUS_CONTINUE},
             {"ef", vorn::HTTPCONTENTSTATUS_COMPLETE}});
    HttpBody copy(body);
    EXPECT_FALSE(body.streamed());
    EXPECT_FALSE(copy.streamed());
    EXPECT_STREQ("abcdef", copy.c_str());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_COMPLETE, copy.status());
    EXPECT_EQ(6u, body.size());
}

TEST_F(StreamedBody, AssignmentWaitsAndWaitStopsOnAnyFinalStatus) {
    produce({{"x", vorn::HTTPCONTENTSTATUS_CONTINUE}, {"y", vorn::HTTPCONTENTSTATUS_UNDEFINED}});
    HttpBody target;
    target = body;
    EXPECT_STREQ("xy", target.c_str());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_UNDEFINED, target.status());
    body.wait();  // already detached: returns at once
    EXPECT_FALSE(body.streamed());
}

// read(dest, 0) on a streamed body waits for the end of the transfer and
// detaches the lock; the bytes stay for the next read. The caller may hold
// vorn_global_lock_r: the producer never needs it.
TEST_F(StreamedBody, ZeroLengthReadWaitsForTheEndAndDetaches) {
    produce({{"ab", vorn::HTTPCONTENTSTATUS_CONTINUE}, {"cd", vorn::HTTPCONTENTSTATUS_COMPLETE}});
    int r = -2;
    {
        qv_test::HangGuard guard("read(dest, 0) on a streamed body");
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        char none = 0;
        r = body.read(&none, 0);
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    }
    EXPECT_EQ(0, r);
    EXPECT_FALSE(body.streamed());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_COMPLETE, body.status());
    EXPECT_EQ("abcd", read_some(body, 100, &r));
}
