// Statement text and record reuse: each thread formats its statements in one
// stream and record that live from statement to statement, and queued records
// keep their storage between batches. The text must still be exactly what a
// fresh string stream gives, whatever an earlier statement did to the stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iterator>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"

namespace {

using vorn::Logger;

// Inserts whatever the function writes, so that one case can be written both
// into a statement and into a fresh std::ostringstream.
struct Apply {
    const std::function<void(std::ostream&)>& f;
};
std::ostream& operator<<(std::ostream& os, const Apply& a) {
    a.f(os);
    return os;
}

std::string fresh_text(const std::function<void(std::ostream&)>& f) {
    std::ostringstream os;
    f(os);
    return os.str();
}

const std::vector<std::function<void(std::ostream&)>>& format_cases() {
    static const std::vector<std::function<void(std::ostream&)>> cases = {
        [](std::ostream& os) { os << 0 << ' ' << -1 << ' ' << 1234567890123LL << ' ' << 42u; },
        [](std::ostream& os) {
            os << std::numeric_limits<long long>::min() << ' '
               << std::numeric_limits<unsigned long long>::max();
        },
        [](std::ostream& os) {
            os << 3.5 << ' ' << 0.1 << ' ' << 1.0 / 3 << ' ' << -0.0 << ' ' << 1e300;
        },
        [](std::ostream& os) { os << 123456.7 << ' ' << 1234567.0 << ' ' << 1e-5 << ' ' << 2.5f; },
        [](std::ostream& os) {
            os << std::numeric_limits<double>::infinity() << ' '
               << -std::numeric_limits<double>::infinity() << ' ' << std::nan("") << ' '
               << std::numeric_limits<double>::denorm_min();
        },
        [](std::ostream& os) {
            os << std::hex << 255 << ' ' << std::showbase << 255 << std::uppercase << ' ' << 255;
        },
        [](std::ostream& os) { os << std::fixed << std::setprecision(2) << 3.14159 << ' ' << 2.0; },
        [](std::ostream& os) {
            os << std::scientific << 12345.678 << ' ' << std::setprecision(0) << 7.5;
        },
        [](std::ostream& os) {
            os << std::setprecision(17) << 0.1 << ' ' << std::setprecision(20) << 0.1;
        },
        [](std::ostream& os) {
            os << std::setw(8) << std::setfill('*') << 42 << '|' << std::left << std::setw(6) << 7;
        },
        [](std::ostream& os) {
            os << std::showpos << 5 << ' ' << 2.5 << ' ' << std::showpoint << 2.0;
        },
        [](std::ostream& os) {
            os << std::boolalpha << true << ' ' << false << ' ' << std::oct << 8;
        },
        [](std::ostream& os) {
            os << static_cast<short>(-7) << ' ' << 'c' << ' ' << static_cast<const void*>(nullptr);
        },
        [](std::ostream& os) { os << std::string(300, 'x') << ' ' << 1; },
    };
    return cases;
}

const char* const kPlain = "plain 42 2.5 1 -3 0.333333";
void plain_statement() {
    VORN_INFO("plain " << 42 << ' ' << 2.5 << ' ' << true << ' ' << -3 << ' ' << 1.0 / 3);
}

// The text a statement gives for every case, each followed by a plain
// statement that must not see what the case left in the stream.
void expect_statements_match_fresh_streams() {
    qv_test::LogCapture cap;
    for (const auto& f : format_cases()) VORN_INFO(Apply{f});
    plain_statement();
    for (const auto& f : format_cases()) {
        VORN_INFO(Apply{f});
        plain_statement();
    }
    const auto& cases = format_cases();
    ASSERT_EQ(cases.size() * 3 + 1, cap.lines().size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(fresh_text(cases[i]), cap.lines()[i]) << "case " << i;
    EXPECT_EQ(kPlain, cap.lines()[cases.size()]);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(fresh_text(cases[i]), cap.lines()[cases.size() + 1 + 2 * i]) << "case " << i;
        EXPECT_EQ(kPlain, cap.lines()[cases.size() + 2 + 2 * i]) << "after case " << i;
    }
}

// Thousands grouped in threes with ',' and ',' as the decimal point.
struct GroupingPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

std::ostream& imbue_grouping(std::ostream& os) {
    os.imbue(std::locale(std::locale::classic(), new GroupingPunct));
    return os;
}

}  // namespace

TEST(vorn_LogStatement, TextEqualsAFreshStringStreamAndNothingCarriesOver) {
    expect_statements_match_fresh_streams();
}

TEST(vorn_LogStatement, FollowsTheGlobalLocaleLikeAFreshStream) {
    std::locale old = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct));
    {
        qv_test::LogCapture cap;
        VORN_INFO(1234567 << ' ' << 2.5);
        std::locale::global(old);
        VORN_INFO(1234567 << ' ' << 2.5);
        ASSERT_EQ(2u, cap.lines().size());
        EXPECT_EQ("1.234.567 2,5", cap.lines()[0]);
        EXPECT_EQ("1234567 2.5", cap.lines()[1]);
    }
    // An operand that imbues the stream affects its own statement only.
    qv_test::LogCapture cap;
    VORN_INFO("a " << imbue_grouping << 1234567);
    VORN_INFO("b " << 1234567);
    ASSERT_EQ(2u, cap.lines().size());
    EXPECT_EQ("a 1.234.567", cap.lines()[0]);
    EXPECT_EQ("b 1234567", cap.lines()[1]);
}

namespace {
std::string inner_text() {
    VORN_WARN("inner " << 7);
    return "value";
}
}  // namespace

// An operand that logs gets its own record; neither text is disturbed.
TEST(vorn_LogStatement, StatementInsideAnOperandKeepsBothTexts) {
    qv_test::LogCapture cap;
    VORN_INFO("outer " << std::hex << 255 << ' ' << inner_text() << ' ' << 255);
    VORN_INFO("next " << 255);
    ASSERT_EQ(3u, cap.lines().size());
    EXPECT_EQ("inner 7", cap.lines()[0]);
    EXPECT_EQ("outer ff value ff", cap.lines()[1]);
    EXPECT_EQ("next 255", cap.lines()[2]);
}

TEST(vorn_LogStatement, OtherThreadsFormatLikeTheFirst) {
    std::thread t(expect_statements_match_fresh_streams);
    t.join();
    expect_statements_match_fresh_streams();
}

// Queued records reuse their storage across batches: texts of very different
// lengths, written in many batches, arrive whole and in order in the file.
TEST(vorn_LogStatement, ReusedQueueRecordsKeepTheirOwnTexts) {
    qv_test::TempDir dir;
    const std::string path = dir.str() + "/r.log";
    ASSERT_EQ(0, vorn::Detail::logger_set_destination(path, false));
    Logger::timestamps(vorn::VORN_LOG_TIME_NONE);
    Logger::log_lineno(false);
    const std::string start = "INFO  Starting logging thread.\n\n";
    const std::string exit = "INFO  Exiting logging thread.\n\n";
    ASSERT_EQ(0, vorn::Detail::logger_start_writer());
    std::string expected;
    for (int i = 1; i <= 3000; ++i) {
        const std::string text =
            std::to_string(i) +
            std::string(static_cast<size_t>((i * 37) % 2500), static_cast<char>('a' + i % 26));
        VORN_INFO(text);
        expected += "INFO  " + text + "\n";
        if (i % 200 != 0) continue;
        // Let the writer catch up, so that no record is dropped and the next
        // ones go into records of earlier batches.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::error_code ec;
        while (std::filesystem::file_size(path, ec) < start.size() + expected.size() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    vorn::Detail::logger_stop_writer();
    vorn::Detail::logger_close_destination();

    std::ifstream in(path, std::ios::binary);
    const std::string c{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(0u, c.find(start));
    ASSERT_GE(c.size(), start.size() + exit.size());
    ASSERT_EQ(c.size() - exit.size(), c.rfind(exit));
    // Records dropped by a full queue would show as a report line instead.
    EXPECT_EQ(expected, c.substr(start.size(), c.size() - start.size() - exit.size()));
}
