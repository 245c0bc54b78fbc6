// seed_PRNG against a stand-in OpenSSL random method that reports "not
// seeded" until it has taken a given number of adds (OpenSSL 3 seeds itself,
// so the real pool would end every call at the first check): the size rules
// and their lines, what each pass adds and in which order, the lines of a
// pool slow to seed, and the bound on the passes.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qv_bytes.h"
#include "qv_log_capture.h"
#include "vorn/crypto/vorn_SeedPRNG.h"

// RAND_set_rand_method is deprecated in OpenSSL 3, but it is the one way to
// put a pool in front of seed_PRNG that says "not seeded".
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using qv_test::Bytes;

struct Add {
    Bytes data;
    double entropy;
};

// The stand-in pool: records every add; seeded once it holds `s_needed`.
struct StandIn {
    static size_t s_needed;
    static std::vector<Add> s_adds;

    static int seed(const void*, int) { return 1; }
    static int bytes(unsigned char*, int) { return 0; }
    static int add(const void* buf, int num, double entropy) {
        const auto* p = static_cast<const uint8_t*>(buf);
        s_adds.push_back({Bytes(p, p + num), entropy});
        return 1;
    }
    static int status() { return s_adds.size() >= s_needed ? 1 : 0; }
};
size_t StandIn::s_needed = 0;
std::vector<Add> StandIn::s_adds;

const RAND_METHOD kStandIn = {&StandIn::seed, &StandIn::bytes, nullptr,
                              &StandIn::add,  nullptr,         &StandIn::status};

class SeedPRNG : public ::testing::Test {
protected:
    void SetUp() override {
        m_old = RAND_get_rand_method();
        ASSERT_EQ(1, RAND_set_rand_method(&kStandIn));
        StandIn::s_adds.clear();
    }
    void TearDown() override { RAND_set_rand_method(m_old); }

    // Stays unseeded for `passes` passes of four adds.
    static void seeded_after(size_t passes) { StandIn::s_needed = 4 * passes; }

    const RAND_METHOD* m_old = nullptr;
};

Bytes sample(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + 5);
    return b;
}

// The first n bytes rotated left by o.
Bytes rotated(const Bytes& data, size_t n, size_t o) {
    Bytes out(data.begin() + static_cast<long>(o), data.begin() + static_cast<long>(n));
    out.insert(out.end(), data.begin(), data.begin() + static_cast<long>(o));
    return out;
}

TEST_F(SeedPRNG, ASeededPoolReturnsAtOnceWithoutReadingOrLogging) {
    seeded_after(0);
    qv_test::LogCapture log;
    EXPECT_EQ(0, seed_PRNG(nullptr, 0));
    EXPECT_TRUE(StandIn::s_adds.empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SeedPRNG, SizesAreRefusedOrCutToAPowerOfTwo) {
    const std::string needs = "PRNG needs to be seeded", done = "PRNG has been seeded";
    struct Case {
        unsigned int size;
        int result;
        size_t n;  // bytes used
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {0, -1, 0, {needs, "param rand_size to seed_PRNG() must be > 1; sz: 0"}},
        {1, -1, 0, {needs, "param rand_size to seed_PRNG() must be > 1; sz: 1"}},
        {2, 0, 2, {needs, done}},
        {64, 0, 64, {needs, done}},
        {100,
         0,
         64,
         {needs, "param rand_size to seed_PRNG() not a power of 2; old_sz:100, new_sz:64", done}},
        {256, 0, 256, {needs, done}},
        {1000,
         0,
         256,
         {needs, "param rand_size to seed_PRNG() too large; decreasing to 256; sz:1000", done}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        StandIn::s_adds.clear();
        seeded_after(1);
        Bytes data = sample(c.size);
        const Bytes before = data;
        qv_test::LogCapture log;
        EXPECT_EQ(c.result, seed_PRNG(data.data(), c.size));
        EXPECT_EQ(c.lines, log.lines());
        EXPECT_EQ(before, data);
        if (c.result != 0) {
            EXPECT_TRUE(StandIn::s_adds.empty());
            continue;
        }
        // One pass: four adds, the caller's being the first n bytes rotated
        // by the (masked) byte at index 1, credited n / 2.
        ASSERT_EQ(4u, StandIn::s_adds.size());
        const Bytes caller = rotated(data, c.n, data[1] & (c.n - 1));
        int found = 0;
        for (const Add& a : StandIn::s_adds)
            if (a.entropy == c.n * 0.5 && a.data == caller) ++found;
        EXPECT_EQ(1, found);
    }
}

TEST_F(SeedPRNG, EachPassAddsFourBucketsInTheOrderTheBytesChoose) {
    // Chosen so that the two passes differ in every choice they make.
    const Bytes data = qv_test::from_hex("EB 65 63 6C 12 E3 39 91");
    struct Pass {
        size_t rotation;
        bool seconds_first;
        size_t heap_blocks;
        int order[4];  // 0 caller, 1 time, 2 process id, 3 heap
    };
    const Pass passes[] = {{5, true, 2, {0, 1, 3, 2}}, {4, false, 1, {3, 2, 1, 0}}};
    seeded_after(2);
    // The real-time clock as gettimeofday reads it (time() may lag it by a
    // tick across a second's turn).
    auto now = [] {
        return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    };
    const int64_t before = now();
    Bytes copy = data;
    ASSERT_EQ(0, seed_PRNG(copy.data(), 8));
    const int64_t after = now();
    ASSERT_EQ(8u, StandIn::s_adds.size());

    for (size_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(p + 1);
        const Pass& want = passes[p];
        for (size_t i = 0; i < 4; ++i) {
            const Add& a = StandIn::s_adds[p * 4 + i];
            switch (want.order[i]) {
                case 0:
                    EXPECT_EQ(rotated(data, 8, want.rotation), a.data);
                    EXPECT_EQ(4.0, a.entropy);
                    break;
                case 1: {
                    ASSERT_EQ(12u, a.data.size());
                    int64_t sec;
                    uint32_t ms;
                    std::memcpy(&sec, a.data.data() + (want.seconds_first ? 0 : 4), 8);
                    std::memcpy(&ms, a.data.data() + (want.seconds_first ? 8 : 0), 4);
                    EXPECT_LE(before, sec);
                    EXPECT_GE(after, sec);
                    EXPECT_GT(1000u, ms);
                    EXPECT_EQ(1.0, a.entropy);
                    break;
                }
                case 2: {
                    ASSERT_EQ(4u, a.data.size());
                    int32_t pid;
                    std::memcpy(&pid, a.data.data(), 4);
                    EXPECT_EQ(static_cast<int32_t>(getpid()), pid);
                    EXPECT_EQ(1.0, a.entropy);
                    break;
                }
                case 3:
                    EXPECT_EQ(want.heap_blocks * sizeof(void*), a.data.size());
                    EXPECT_EQ(2.0, a.entropy);
                    break;
            }
        }
    }
}

TEST_F(SeedPRNG, ASlowPoolIsReportedEveryFifthPassAndGivenUpAfterAThousand) {
    const std::string needs = "PRNG needs to be seeded";
    auto trouble = [](int pass) {
        return "Having trouble seeding PRNG; loop_counter: " + std::to_string(pass);
    };

    // Seeded in the seventh pass.
    seeded_after(7);
    Bytes data = sample(32);
    {
        qv_test::LogCapture log;
        EXPECT_EQ(0, seed_PRNG(data.data(), 32));
        EXPECT_EQ(std::vector<std::string>({needs, trouble(5), "PRNG has been seeded"}),
                  log.lines());
        EXPECT_EQ(28u, StandIn::s_adds.size());
    }

    // Never seeded: a line every fifth pass, then the give-up line and -1.
    StandIn::s_adds.clear();
    seeded_after(100000);
    qv_test::LogCapture log;
    EXPECT_EQ(-1, seed_PRNG(data.data(), 32));
    std::vector<std::string> lines = {needs};
    for (int pass = 5; pass <= 1000; pass += 5) lines.push_back(trouble(pass));
    lines.push_back("PRNG still not seeded after 1000 passes; giving up");
    EXPECT_EQ(lines, log.lines());
    EXPECT_EQ(4000u, StandIn::s_adds.size());
}

}  // namespace
