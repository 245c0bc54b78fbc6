// file_search: the default directory list and its order, an environment
// list with empty entries (the root directory), directories found like
// files, and the debug line when nothing is found.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <type_traits>
#include <vector>

#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/config/vorn_FileSearch.h"
#include "vorn/log/vorn_Logger.h"

namespace {

// Runs the case in a fresh temporary directory made the working directory.
class FileSearch : public ::testing::Test {
protected:
    void SetUp() override {
        char buf[4096];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        m_old_cwd = buf;
        ASSERT_EQ(::chdir(m_dir.str().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(::chdir(m_old_cwd.c_str()), 0); }

    qv_test::TempDir m_dir;
    std::string m_old_cwd;
};

TEST_F(FileSearch, DefaultListTriesItsFiveDirectoriesInOrder) {
    qv_test::ScopedEnv env("CONFIG_PATH", std::nullopt);
    const vorn::FileSearchParameter config(vorn::CONFIG_PATH);
    EXPECT_EQ(config.env_variable(), "CONFIG_PATH");
    EXPECT_EQ(config.default_path(), "./etc:.:/home/hxq/config/HXQconfig:./Config:./cfg");

    EXPECT_EQ(vorn::file_search("app.cfg", config, "p", "c"), "");
    m_dir.write("cfg/app.cfg", "x");
    EXPECT_EQ(vorn::file_search("app.cfg", config, "p", "c"), "./cfg/app.cfg");
    m_dir.write("Config/app.cfg", "x");
    EXPECT_EQ(vorn::file_search("app.cfg", config), "./Config/app.cfg");
    m_dir.write("app.cfg", "x");
    EXPECT_EQ(vorn::file_search("app.cfg", config), "./app.cfg");
    m_dir.write("etc/app.cfg", "x");
    EXPECT_EQ(vorn::file_search("app.cfg", config), "./etc/app.cfg");
    // A target with subdirectories, and one that names a directory.
    m_dir.write("cfg/sub/deep.cfg", "x");
    EXPECT_EQ(vorn::file_search("sub/deep.cfg", config), "./cfg/sub/deep.cfg");
    EXPECT_EQ(vorn::file_search("sub", config), "./cfg/sub");
}

TEST_F(FileSearch, EnvironmentListReplacesTheDefault) {
    m_dir.write("a/x.cfg", "x");
    m_dir.write("b/x.cfg", "x");
    m_dir.write("b/y.cfg", "x");
    m_dir.write("etc/x.cfg", "x");
    const vorn::FileSearchParameter config(vorn::CONFIG_PATH);
    const std::string a = m_dir.str() + "/a", b = m_dir.str() + "/b";
    struct Case {
        std::string list, target, found;
    } cases[] = {
        {a + ":" + b, "x.cfg", a + "/x.cfg"},
        {b + ":" + a, "x.cfg", b + "/x.cfg"},
        {a + ":" + b, "y.cfg", b + "/y.cfg"},
        // Set but empty: the only candidate is at the root; ./etc is not tried.
        {"", "x.cfg", ""},
        {"", "tmp", "/tmp"},
        // An empty entry between two directories stands for the root.
        {a + "::" + b, "tmp", "/tmp"},
        {a + "::" + b, "y.cfg", b + "/y.cfg"},
        // The target is appended as it is, even when absolute.
        {a, "/x.cfg", a + "//x.cfg"},
        {"./a", "x.cfg", "./a/x.cfg"},
    };
    for (const Case& c : cases) {
        qv_test::ScopedEnv env("CONFIG_PATH", c.list);
        EXPECT_EQ(vorn::file_search(c.target.c_str(), config), c.found)
            << c.list << " " << c.target;
    }
}

TEST_F(FileSearch, VariableAloneSearchesTheRoot) {
    qv_test::ScopedEnv env("QV_TEST_SEARCH", std::nullopt);
    m_dir.write("d/x.cfg", "x");
    vorn::FileSearchParameter param("QV_TEST_SEARCH");
    EXPECT_EQ(param.default_path(), "");
    EXPECT_EQ(vorn::file_search("tmp", param), "/tmp");
    EXPECT_EQ(vorn::file_search("x.cfg", param), "");
    EXPECT_EQ(vorn::file_search("x.cfg", param.default_path("./d")), "./d/x.cfg");
    EXPECT_EQ(vorn::file_search("x.cfg", vorn::FileSearchParameter(std::string("QV_TEST_SEARCH"))),
              "");
}

// A variable name stands for a parameter wherever one is expected.
static_assert(std::is_convertible<const char*, vorn::FileSearchParameter>::value,
              "a C-string variable name converts");
static_assert(std::is_convertible<std::string, vorn::FileSearchParameter>::value,
              "a std::string variable name converts");

TEST_F(FileSearch, AVariableNameIsAParameter) {
    qv_test::ScopedEnv env("QV_TEST_SEARCH", "./none:./d");
    m_dir.write("d/x.cfg", "x");
    EXPECT_EQ(vorn::file_search("x.cfg", "QV_TEST_SEARCH"), "./d/x.cfg");
    EXPECT_EQ(vorn::file_search("x.cfg", std::string("QV_TEST_SEARCH")), "./d/x.cfg");
}

TEST_F(FileSearch, NotFoundLogsOneDebugLineWhenAppDebugIsOn) {
    qv_test::ScopedEnv env("CONFIG_PATH", "./a:./b");
    const vorn::FileSearchParameter config(vorn::CONFIG_PATH);
    qv_test::LogCapture capture;
    const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
    EXPECT_EQ(vorn::file_search("none.cfg", config), "");

    vorn::Logger::set_debug(vorn::DEB_APP);
    EXPECT_EQ(vorn::file_search("none.cfg", config), "");
    vorn::Logger::clear_debug();
    vorn::Logger::log_level(old_level);
    // (The level and debug switches log lines of their own.)
    std::vector<std::string> found;
    for (const std::string& line : capture.lines())
        if (line.find("not found") != std::string::npos) found.push_back(line);
    EXPECT_EQ(found, std::vector<std::string>{vorn::Logger::to_string(vorn::DEB_APP, "") +
                                              "none.cfg not found in path ./a:./b"});
}

}  // namespace
