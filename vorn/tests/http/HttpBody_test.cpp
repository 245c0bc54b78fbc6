// HTTP body: plain buffer work and reads, and the hand-over of a body that a
// producer thread streams to one consumer through its condition lock (the
// direct buffer forms and the messages' content forms wait for its end).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv_hang_guard.h"
#include "vorn/http/vorn_HttpBody.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/sys/vorn_sys_mutex.h"

using vorn::HttpBody;

namespace {

// Reads up to n bytes into a string that is sized beforehand, so that read has real storage to
// write to. The raw return value goes out through result, because an empty string alone cannot
// tell the end of a body (0) from an error (-1).
std::string read_some(HttpBody& b, size_t n, int* result) {
    std::string out(n, '\0');
    *result = b.read(&out[0], n);
    // Only a positive count may reach the cast: -1 turned into size_t would be a huge length, and
    // resize would throw.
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
    // Starts at a value that is neither a count nor 0 or -1, so the check below proves that read
    // reported 0 for the empty body.
    int r = -5;
    read_some(b, 10, &r);
    EXPECT_EQ(0, r);
}

TEST(HttpBody, ReadsConsumeFromTheFrontAndReportErrorsLast) {
    HttpBody b;
    // Taken before the first append and compared again further down. The comparison holds only
    // while the content fits the initial capacity, since growing could move the storage.
    const unsigned char* start = b.buffer().data();
    // The second append passes no status, and the ERROR set by the first one is still in place
    // afterwards.
    b.append("hello", 5, vorn::HTTPCONTENTSTATUS_ERROR).append(std::string(" world"));
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_ERROR, b.status());
    EXPECT_STREQ("hello world", b.c_str());
    int r = 0;
    EXPECT_EQ("hel", read_some(b, 3, &r));
    // An ERROR status does not hide bytes that already arrived. Of the 11 bytes 3 are gone, so
    // asking for 100 gives the remaining 8; only the next read, on the empty body, gives -1.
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
    // The first read takes "xy" and the second finds nothing left. With the status now COMPLETE
    // the empty body gives 0, where ERROR gave -1 above.
    read_some(b, 100, &r);
    read_some(b, 100, &r);
    EXPECT_EQ(0, r);  // end of a completed body
}

TEST(HttpBody, ClearKeepsTheStatusAndCopiesCarryBytesAndStatus) {
    HttpBody b;
    b.assign("abc", 3, vorn::HTTPCONTENTSTATUS_COMPLETE);
    // Copied before the clear, so the "abc" found in it later shows that the copy has its own
    // bytes.
    HttpBody copy(b);
    b.clear();
    EXPECT_EQ(0u, b.size());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_COMPLETE, b.status());
    EXPECT_STREQ("abc", copy.c_str());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_COMPLETE, copy.status());

    // 2000 bytes do not fit the 512 that a new body starts with, so the assignment below is tried
    // on content that made the buffer grow.
    const std::string big(2000, 'q');
    HttpBody large;
    large.append(big, vorn::HTTPCONTENTSTATUS_CONTINUE);
    b = large;
    EXPECT_EQ(big, std::string(b.c_str(), b.size()));
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_CONTINUE, b.status());
    // Self-assignment must not drop the content before copying it.
    b = b;
    EXPECT_EQ(big.size(), b.size());

    vorn::DynBuffer other(16);
    other.append("zz", 2);
    // The status for the swapped-in bytes is passed along with the plain buffer. The 2000 bytes
    // that b held move out into other.
    b.swap(other, vorn::HTTPCONTENTSTATUS_ERROR);
    EXPECT_STREQ("zz", b.c_str());
    EXPECT_EQ(big.size(), other.size());
    // Swapping two bodies exchanges the statuses along with the bytes: b takes COMPLETE with
    // "abc", and copy is left with the ERROR that b had.
    b.swap(copy);
    EXPECT_STREQ("abc", b.c_str());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_COMPLETE, b.status());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_ERROR, copy.status());
}

TEST(HttpBody, DirectBufferWork) {
    HttpBody b;
    // Bytes written into reserved space become content through commit. From "wxyz", erase(1) drops
    // the front byte and leaves "xyz", then resize(2) cuts the tail and leaves "xy".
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
    // The status has to be CONTINUE before anyone waits: a new body is UNDEFINED, and that counts
    // as a final status, so a wait would not last until the producer is done.
    void SetUp() override {
        body.status(vorn::HTTPCONTENTSTATUS_CONTINUE);
        body.attach_lock(&lock);
    }
    // Destroying a std::thread that is still joinable ends the program, and the thread uses the
    // fixture's body, so it is joined while the fixture still exists.
    void TearDown() override {
        if (producer.joinable()) producer.join();
    }
    // Appends `pieces` one after the other, pausing before each.
    void produce(std::vector<std::pair<std::string, vorn::HttpContentStatus>> pieces) {
        // The pieces are captured by value because produce returns while the thread is still
        // running.
        producer = std::thread([this, pieces] {
            for (const auto& p : pieces) {
                // The pause also keeps the pieces apart: a test that expects "abc" from its first
                // read relies on the reader taking it before the next piece is appended.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                body.append(p.first.data(), p.first.size(), p.second);
            }
        });
    }

    // Declared before the body that is given its address, so it is destroyed after that body.
    vorn::ConditionLock lock;
    HttpBody body;
    std::thread producer;
};

TEST_F(StreamedBody, ReadWakesOnEachAppendAndDetachesAtTheEnd) {
    produce({{"abc", vorn::HTTPCONTENTSTATUS_CONTINUE}, {"de", vorn::HTTPCONTENTSTATUS_COMPLETE}});
    int r = 0;
    // A read on a streamed body returns as soon as some bytes are there; it does not wait to fill
    // the 100 asked for.
    EXPECT_EQ("abc", read_some(body, 100, &r));
    EXPECT_TRUE(body.streamed());
    // The last bytes and the final status come in one append, so the read that returns "de" also
    // detaches the lock. The read after it has nothing to wait for and gives 0.
    EXPECT_EQ("de", read_some(body, 100, &r));
    EXPECT_FALSE(body.streamed());
    read_some(body, 100, &r);
    EXPECT_EQ(0, r);
}

TEST_F(StreamedBody, ReadAfterAnErrorEndReturnsMinusOne) {
    // A piece without bytes still carries a status, and that alone must wake the waiting reader.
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
    // The copy constructor waits on its source until COMPLETE arrives, so the copy holds all three
    // pieces and is itself an ordinary body with no lock.
    HttpBody copy(body);
    EXPECT_FALSE(body.streamed());
    EXPECT_FALSE(copy.streamed());
    EXPECT_STREQ("abcdef", copy.c_str());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_COMPLETE, copy.status());
    EXPECT_EQ(6u, body.size());
}

TEST_F(StreamedBody, AssignmentWaitsAndWaitStopsOnAnyFinalStatus) {
    // UNDEFINED ends the transfer here just as COMPLETE or ERROR would: whatever is not CONTINUE
    // is final.
    produce({{"x", vorn::HTTPCONTENTSTATUS_CONTINUE}, {"y", vorn::HTTPCONTENTSTATUS_UNDEFINED}});
    HttpBody target;
    target = body;
    EXPECT_STREQ("xy", target.c_str());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_UNDEFINED, target.status());
    body.wait();  // already detached: returns at once
    EXPECT_FALSE(body.streamed());
}

// The direct buffer forms on a streamed body, and the message forms made of
// them, first wait for the end of the transfer (which detaches the lock), as
// every other operation but append and read does: each sees the whole
// content.
TEST(StreamedBodyDirect, DirectBufferFormsWaitForTheEndOfTheTransfer) {
    // One operation and its expected outcome. The operation gets both messages and the streamed
    // body, which belongs to one of them, and uses whichever form it is meant to try.
    struct Case {
        const char* name;
        std::function<std::string(vorn::HttpRequest2&, vorn::HttpResponse2&, HttpBody&)> op;
        std::string seen;     // what the operation gave
        std::string content;  // the body afterwards
    };
    using Req = vorn::HttpRequest2;
    using Rsp = vorn::HttpResponse2;
    // The producer delivers "abcd" in two halves, and the expected values hold only if the
    // operation ran after both. For example, "ef" written through reserve must land behind the "d"
    // to give "abcdef", and b[3] exists only once the second half is in.
    const Case cases[] = {
        {"reserve and commit",
         [](Req&, Rsp&, HttpBody& b) {
             std::memcpy(b.reserve(2), "ef", 2);
             b.commit(2);
             return std::string();
         },
         "", "abcdef"},
        {"erase",
         [](Req&, Rsp&, HttpBody& b) {
             b.erase(1);
             return std::string();
         },
         "", "bcd"},
        {"resize",
         [](Req&, Rsp&, HttpBody& b) {
             b.resize(3);
             return std::string();
         },
         "", "abc"},
        {"operator[]", [](Req&, Rsp&, HttpBody& b) { return std::string(1, char(b[3])); }, "d",
         "abcd"},
        {"const operator[]",
         [](Req&, Rsp&, HttpBody& b) {
             // The const reference selects the const overload, which has to wait as well.
             const HttpBody& c = b;
             return std::string(1, char(c[2]));
         },
         "c", "abcd"},
        {"buffer", [](Req&, Rsp&, HttpBody& b) { return std::to_string(b.buffer().size()); }, "4",
         "abcd"},
        {"const buffer",
         [](Req&, Rsp&, HttpBody& b) {
             const HttpBody& c = b;
             return std::to_string(c.buffer().size());
         },
         "4", "abcd"},
        {"response content_buffer",
         [](Req&, Rsp& rsp, HttpBody&) { return std::to_string(rsp.content_buffer().size()); }, "4",
         "abcd"},
        {"response reserve_content and commit_content",
         [](Req&, Rsp& rsp, HttpBody&) {
             std::memcpy(rsp.reserve_content(1), "e", 1);
             rsp.commit_content(1);
             return std::string();
         },
         "", "abcde"},
        {"response erase_content",
         [](Req&, Rsp& rsp, HttpBody&) {
             rsp.erase_content(2);
             return std::string();
         },
         "", "cd"},
        {"request reserve_content and commit_content",
         [](Req& req, Rsp&, HttpBody&) {
             std::memcpy(req.reserve_content(1), "e", 1);
             req.commit_content(1);
             return std::string();
         },
         "", "abcde"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::ConditionLock lock;
        Req req;
        Rsp rsp;
        // The case's name decides whose body is streamed: a name that begins with "response" takes
        // the response's, any other the request's. Renaming a case can therefore make its
        // operation work on a body that nobody fills.
        const bool on_response = std::string(c.name).rfind("response", 0) == 0;
        HttpBody& body = on_response ? rsp.body() : req.body();
        body.status(vorn::HTTPCONTENTSTATUS_CONTINUE);
        body.attach_lock(&lock);
        std::thread producer([&body] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            body.append("ab", 2, vorn::HTTPCONTENTSTATUS_CONTINUE);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            body.append("cd", 2, vorn::HTTPCONTENTSTATUS_COMPLETE);
        });
        std::string seen;
        {
            qv_test::HangGuard guard(c.name);
            seen = c.op(req, rsp, body);
        }
        // Read before c_str and size below, which wait and detach by themselves and would hide an
        // operation that returned too early.
        const bool streamed_after = body.streamed();
        producer.join();
        EXPECT_FALSE(streamed_after);
        EXPECT_EQ(c.seen, seen);
        EXPECT_EQ(c.content, std::string(body.c_str(), body.size()));
    }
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
    // Here 0 does not mean an empty body: no bytes were asked for, and all four are still there
    // for the read below.
    EXPECT_EQ(0, r);
    EXPECT_FALSE(body.streamed());
    EXPECT_EQ(vorn::HTTPCONTENTSTATUS_COMPLETE, body.status());
    EXPECT_EQ("abcd", read_some(body, 100, &r));
}
