// The consumer's configuration file: missing, other keys only, a valid flag
// and a value that is not a boolean.
#include "private/engine/ConsumerConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "qv_log_capture.h"

using namespace Tervane::Quillora;

namespace {
// Puts the text in a file under the test temp directory and removes it on destruction. The process
// id in the name keeps test processes running side by side apart; two objects alive in one process
// would share the path, so each case must let its file go before the next one starts.
struct ConfigFile {
    explicit ConfigFile(const std::string& text)
        : path(testing::TempDir() + "hxqzq_" + std::to_string(::getpid()) + ".cfg") {
        // The unnamed stream dies at the end of this statement, which flushes and closes the file
        // before read_inhouse opens it.
        std::ofstream(path) << text;
    }
    ~ConfigFile() { std::remove(path.c_str()); }
    std::string path;
};
}  // namespace

TEST(ConsumerConfig, DefaultPath) { EXPECT_STREQ("./etc/hxqzq.cfg", ConsumerConfig::DEFAULT_PATH); }

TEST(ConsumerConfig, MissingFileLogsNothing) {
    qv_test::LogCapture capture;
    EXPECT_FALSE(ConsumerConfig::read_inhouse(testing::TempDir() + "no-such-dir/hxqzq.cfg"));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(ConsumerConfig, Cases) {
    struct Case {
        const char* text;
        bool inhouse;
        bool parse_error;
    };
    const Case cases[] = {
        {"other.key = 3\n[Section]\nname = x\n", false, false},
        {"[ZQConsumer]\ninhouse = true\n", true, false},
        {"ZQConsumer.inhouse = 1\n", true, false},
        {"ZQConsumer.inhouse = false\n", false, false},
        {"ZQConsumer.inhouse = maybe\n", false, true},
    };
    for (const Case& c : cases) {
        ConfigFile file(c.text);
        qv_test::LogCapture capture(vorn::VORN_LOG_INFO);
        EXPECT_EQ(c.inhouse, ConsumerConfig::read_inhouse(file.path)) << c.text;
        std::vector<std::string> expected;
        if (c.parse_error) expected.push_back("Can't parse config file [");
        // The flag line is expected after a parse error too: "maybe" gives two lines, the error
        // and then "false".
        expected.push_back(std::string("Inhouse flag is set to : ") +
                           (c.inhouse ? "true" : "false"));
        // A count mismatch has to stop the test here, as the loop below indexes the captured lines
        // by the expected count.
        ASSERT_EQ(expected.size(), capture.lines().size()) << c.text;
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NE(std::string::npos, capture.lines()[i].find(expected[i])) << c.text;
    }
}
