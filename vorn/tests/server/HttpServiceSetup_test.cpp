// The HTTP service's start-up decisions and request keys without a service:
// the default port's precedence (option over environment over
// configuration), the worker count, the service name from the program name,
// the cluster text and number, the refusal of a "--port" that is no port, and the key generator's
// exact sequence for a given host, port, process id and second.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/config/vorn_ArgumentParser.h"
#include "vorn/config/vorn_ConfigFile.h"
#include "vorn/server/internal/vorn_HttpServiceDetail.h"

using qv_test::ScopedEnv;
using vorn::ArgumentParser;
using vorn::ConfigFile;

namespace {

struct SetupPortCase {
    std::optional<std::string> config;  // "HXQA_PORT" in the configuration
    std::optional<std::string> env_hxqa;
    std::optional<std::string> env_port;
    std::optional<std::string> option;  // "--port"
    unsigned short expected;
};

ArgumentParser setup_args(const std::string& name, const std::optional<std::string>& value) {
    std::vector<std::string> args{"prog"};
    if (value) {
        args.push_back(name);
        args.push_back(*value);
    }
    return ArgumentParser(args);
}

}  // namespace

TEST(HttpServiceSetup, DefaultPortOptionBeatsEnvironmentBeatsConfiguration) {
    const SetupPortCase cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
        {"7001", std::nullopt, std::nullopt, std::nullopt, 7001},
        {"7001", std::nullopt, "7003", std::nullopt, 7003},
        {"7001", "7002", "7003", std::nullopt, 7002},  // PORT only when HXQA_PORT is unset
        {"7001", "7002", "7003", "7004", 7004},
        {std::nullopt, std::nullopt, std::nullopt, "7004", 7004},
        {"7001", "abc", std::nullopt, std::nullopt, 0},  // not a number reads as 0
    };
    for (const SetupPortCase& c : cases) {
        ConfigFile config;
        if (c.config) {
            std::istringstream in("HXQA_PORT = \"" + *c.config + "\"\n");
            config.read(in, false, false);
        }
        ScopedEnv hxqa("HXQA_PORT", c.env_hxqa);
        ScopedEnv port("PORT", c.env_port);
        const ArgumentParser args = setup_args("--port", c.option);
        EXPECT_EQ(vorn::detail::resolve_default_port(config, args), c.expected)
            << "config " << c.config.value_or("-") << " env " << c.env_hxqa.value_or("-") << "/"
            << c.env_port.value_or("-") << " option " << c.option.value_or("-");
    }
}

// "--port" takes decimal digits up to 65535; anything else is refused with
// an ERROR that names it (never read as 65535 or wrapped).
TEST(HttpServiceSetup, PortOptionOutsideTheRangeOrNotANumberIsRefused) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    const struct {
        std::optional<std::string> option;
        int expected;
    } cases[] = {
        {std::nullopt, 0}, {"0", 0},      {"8080", 0},    {"65535", 0}, {"00080", 0},
        {"65536", 22},     {"99999", 22}, {"123456", 22}, {"-1", 22},   {"abc", 22},
        {"80x", 22},       {" 80", 22},   {"", 22},       {"+80", 22},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(vorn::detail::check_port_option(setup_args("--port", c.option)), c.expected)
            << c.option.value_or("-");
        if (c.expected == 0) {
            EXPECT_TRUE(log.lines().empty()) << c.option.value_or("-");
        } else {
            EXPECT_EQ(log.lines(), std::vector<std::string>{"--port " + *c.option +
                                                            " is not a port number (0 to 65535)"});
        }
    }
}

TEST(HttpServiceSetup, WorkerCountFromEnvironmentAndOption) {
    const struct {
        std::optional<std::string> env;
        std::optional<std::string> option;
        unsigned expected;
    } cases[] = {
        {std::nullopt, std::nullopt, 20}, {"8", std::nullopt, 8},   {"8", "5", 5},
        {std::nullopt, "0", 0},           {std::nullopt, "abc", 0},
    };
    for (const auto& c : cases) {
        ScopedEnv env("HXQA_THREADS", c.env);
        EXPECT_EQ(vorn::detail::resolve_worker_threads(setup_args("--threads", c.option)),
                  c.expected)
            << c.env.value_or("-") << " " << c.option.value_or("-");
    }
}

TEST(HttpServiceSetup, ServiceNameDropsTrailingServiceSuffix) {
    const std::pair<const char*, const char*> cases[] = {
        {"quote_service", "quote"}, {"/opt/bin/quote_service", "quote"},
        {"_service", "_service"},   {"x_service", "x"},
        {"quote", "quote"},         {"quote_service_x", "quote_service_x"},
    };
    for (const auto& c : cases) EXPECT_EQ(vorn::detail::service_name_from_app(c.first), c.second);
}

TEST(HttpServiceSetup, ClusterTextAndNumber) {
    const struct {
        const char* given;
        const char* text;
        unsigned number;
    } cases[] = {
        {"2", "b", 2}, {"B", "B", 2}, {"x", "x", 0}, {"1", "a", 1},
        {"a", "a", 1}, {"D", "D", 4}, {"9", "9", 9}, {"7", "7", 7},
    };
    for (const auto& c : cases) {
        std::string text = c.given;
        EXPECT_EQ(vorn::detail::resolve_cluster(&text), c.number) << c.given;
        EXPECT_EQ(text, c.text) << c.given;
    }
}

TEST(HttpServiceSetup, RequestKeysFollowTheSeededSequence) {
    // MD5("host.example" "0" "4242" "1700000000"): bytes 0-5 seed the
    // generator (big-endian words), bytes 6-7 give the prefix "FE7A"; each
    // key is the prefix and the new 48-bit state, least significant byte
    // first.
    unsigned short seed[3];
    char hash[4];
    vorn::detail::seed_request_keys("host.example", 0, "4242", 1700000000, seed, hash);
    EXPECT_EQ(seed[0], 21476);
    EXPECT_EQ(seed[1], 48382);
    EXPECT_EQ(seed[2], 48790);
    EXPECT_EQ(std::string(hash, 4), "FE7A");
    const char* const expected[] = {"FE7A1F90D805A4FE", "FE7A3E3745CD51CA", "FE7A713942472DF9"};
    for (const char* key : expected) EXPECT_EQ(vorn::detail::next_request_key(seed, hash), key);

    // The same inputs give the same sequence; the next second another one.
    unsigned short again[3];
    char again_hash[4];
    vorn::detail::seed_request_keys("host.example", 0, "4242", 1700000000, again, again_hash);
    EXPECT_EQ(vorn::detail::next_request_key(again, again_hash), expected[0]);
    vorn::detail::seed_request_keys("host.example", 0, "4242", 1700000001, again, again_hash);
    EXPECT_EQ(std::string(again_hash, 4), "270D");
    EXPECT_NE(vorn::detail::next_request_key(again, again_hash), expected[0]);
}
