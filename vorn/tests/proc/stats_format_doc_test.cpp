// The worked example of docs/statistics_file_format.md, compared with the
// page's own block, to a stream and through the statistics file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qv_doc_blocks.h"
#include "qv_test_util.h"
#include "vorn/proc/vorn_StatsManager.h"

namespace {

using vorn::StatsManager;

void print_lines(unsigned int, std::ostream& out, long, int, void* closure) {
    out << static_cast<const char*>(closure);
}

void clear_nothing(unsigned int, long, void*) {}

// The page's report, with this process's id in place of the example's 4242.
std::string documented_report() {
    const std::vector<std::string> blocks = qv_test::doc_blocks("statistics_file_format.md");
    if (blocks.size() != 1) return "";
    std::string report = blocks[0];
    const std::string example_pid = "pricer:4242 ";
    if (report.rfind(example_pid, 0) != 0) return "";
    return report.replace(0, example_pid.size(), "pricer:" + std::to_string(::getpid()) + " ");
}

TEST(vorn_StatsDoc, ReportExample) {
    qv_test::ScopedEnv tz("TZ", std::string("UTC"));
    tzset();
    const std::string expected = documented_report();
    ASSERT_FALSE(expected.empty());

    unsigned int feed = 0, cache = 0;
    ASSERT_EQ(0,
              StatsManager::subscribe("feed", print_lines, clear_nothing,
                                      const_cast<char*>("messages 1200\ngaps 0\n"), &feed, true));
    ASSERT_EQ(0, StatsManager::subscribe("cache", print_lines, clear_nothing,
                                         const_cast<char*>("entries 35\n"), &cache, true));
    StatsManager::set_application_name("pricer");

    // The previous report, written elsewhere, fixes the start of the period.
    std::ostringstream previous;
    StatsManager::print_stats(1700000000, previous);
    std::ostringstream out;
    StatsManager::print_stats(1700000060, out);
    EXPECT_EQ(expected, out.str());

    qv_test::TempDir dir;
    const std::string file = dir.str() + "/pricer.stat";
    ASSERT_EQ(0, StatsManager::open(file));
    StatsManager::print_stats(1700000000, previous);
    StatsManager::print_stats(1700000060);
    ASSERT_EQ(0, StatsManager::close());
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(expected, content.str());
}

}  // namespace
