// Rate-limited statements: what is written up to the limit, the suppression
// notice, counting per file, line and key, and counting below the level.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "vorn/log/vorn_RateLimit.h"

namespace {

// Holds its own strings, so a test can compare records after the sink call that delivered them has
// returned.
struct Rec {
    std::string text;
    vorn::LogLevel level;
    std::string file;
    int line;
};

// Guards g_recs; the sink and take() both hold it while they touch the list.
std::mutex g_lock;
std::vector<Rec> g_recs;

void rate_capture_sink(const vorn::Logger::Message* records, size_t count) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (size_t i = 0; i < count; ++i)
        g_recs.push_back(
            {records[i].m_msg, records[i].m_level, records[i].m_file, records[i].m_line});
}

// Swapping empties g_recs, so a call returns just what arrived since the last one. The fixture
// clears nothing: records a test leaves behind would turn up in the next test's take().
std::vector<Rec> take() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<Rec> out;
    out.swap(g_recs);
    return out;
}

// Compared with the logged text character for character, so the spelling here must change together
// with the logger's.
std::string notice(const std::string& key, unsigned limit) {
    return "Supressing future occurances of this statement; key=[" + key + "] limit=[" +
           std::to_string(limit) + "]";
}

class vorn_RateLimit : public ::testing::Test {
protected:
    void SetUp() override { vorn::Logger::set_log_sink(rate_capture_sink); }
};

TEST_F(vorn_RateLimit, TenWrittenThenNoticeThenSilence) {
    int line = 0;
    for (int i = 1; i <= 12; ++i) {
        // The statement must stay directly below this line, or the expected line number and key no
        // longer match.
        line = __LINE__ + 1;
        VORN_LOG_LIMITED(vorn::VORN_LOG_WARN, 10, "tick " << i);
    }
    const std::vector<Rec> recs = take();
    // Twelve calls leave eleven records: ten texts and one notice.
    ASSERT_EQ(recs.size(), 11u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(recs[i].text, "tick " + std::to_string(i + 1));
        EXPECT_EQ(recs[i].level, vorn::VORN_LOG_WARN);
        EXPECT_EQ(recs[i].file, "RateLimit_test.cpp");
        EXPECT_EQ(recs[i].line, line);
    }
    // The default key carries __FILE__ as the compiler gives it, while the record's file above is
    // the base name alone.
    EXPECT_EQ(recs[10].text, notice(std::string(__FILE__) + ":" + std::to_string(line), 10));
    EXPECT_EQ(recs[10].level, vorn::VORN_LOG_WARN);
    EXPECT_EQ(recs[10].line, line);
}

TEST_F(vorn_RateLimit, LimitOneWritesOnceWithoutNotice) {
    for (int i = 1; i <= 3; ++i) VORN_LOG_LIMITED(vorn::VORN_LOG_ERROR, 1, "once " << i);
    const std::vector<Rec> recs = take();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].text, "once 1");
}

TEST_F(vorn_RateLimit, CountsPerBaseNameLineAndKey) {
    struct Step {
        const char* file;
        int line;
        const char* key;
        unsigned count;
        bool passes;
    };
    const Step steps[] = {
        {"src/a.cpp", 5, "k1", 1, true},    {"src/a.cpp", 5, "k1", 2, true},
        {"src/a.cpp", 5, "k2", 1, true},     // other key, same place
        {"src/a.cpp", 6, "k1", 1, true},     // same key, other line
        {"other/a.cpp", 5, "k1", 3, false},  // the base name is what counts
        {"src/b.cpp", 5, "k1", 1, true},
    };
    // Counts carry over from row to row, so the order matters: the fifth row is the third
    // occurrence of a.cpp, 5, k1 and exceeds the limit of 2.
    for (const Step& s : steps) {
        unsigned count = 0;
        EXPECT_EQ(vorn::Logger::log_limited_check(2, s.file, s.line, s.key, count), s.passes)
            << s.file;
        EXPECT_EQ(count, s.count) << s.file << ":" << s.line << ":" << s.key;
    }
}

TEST_F(vorn_RateLimit, SelfCountingEqualsCheckThenWrite) {
    const std::string text = "payload";
    for (int i = 0; i < 4; ++i)
        vorn::Logger::log_limited_p(vorn::VORN_LOG_INFO, "x/self.cpp", 7, text.data(), text.size(),
                                    3, "K");
    const std::vector<Rec> self = take();

    for (int i = 0; i < 4; ++i) {
        unsigned count = 0;
        // The fourth check counts 4 against 3 and fails, so log_limited_p runs three times; the
        // expected fourth record, the notice, must come without another write. The differing file
        // names keep this count apart from the first loop's.
        if (vorn::Logger::log_limited_check(3, "x/checked.cpp", 7, "K", count))
            vorn::Logger::log_limited_p(vorn::VORN_LOG_INFO, "x/checked.cpp", 7, text.data(),
                                        text.size(), 3, "K", count);
    }
    const std::vector<Rec> checked = take();

    ASSERT_EQ(self.size(), 4u);
    ASSERT_EQ(checked.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(self[i].text, checked[i].text);
    EXPECT_EQ(self[3].text, notice("K", 3));
    EXPECT_EQ(self[0].file, "self.cpp");
}

TEST_F(vorn_RateLimit, OccurrencesBelowTheLevelAreCounted) {
    vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    for (int pass = 0; pass < 2; ++pass) {
        // Both passes run the same statement and share its count: 1 to 3 while filtered, then 4 to
        // 6.
        for (int i = 0; i < 3; ++i) VORN_LOG_LIMITED(vorn::VORN_LOG_INFO, 2, "quiet " << i);
        vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    }
    // Three occurrences were counted while INFO was filtered, so the limit of
    // two is already used up when the level lets INFO through.
    EXPECT_TRUE(take().empty());
}

}  // namespace
