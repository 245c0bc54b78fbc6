// Configuration file search along a colon-separated directory list.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "MD/MD_file.h"
#include "qv_test_util.h"

namespace {

namespace fs = std::filesystem;
using qv_test::ScopedEnv;
using qv_test::TempDir;

const char* const k_unset_variable = "QV_MD_FILE_SEARCH_TEST_UNSET";

// A target, relative in form, whose root candidate ("/" + target) lies
// inside `dir`: lets tests observe the root entry without writing to "/".
std::string rooted_target(const TempDir& dir, const std::string& file) {
    // Dropping the leading slash turns a directory such as /tmp/x into tmp/x, so "/" + target
    // names the real file again.
    return dir.path().relative_path().string() + "/" + file;
}

TEST(FileSearch, ConfigPathConstant) {
    EXPECT_STREQ(MD::CONFIG_PATH.env_variable, "CONFIG_PATH");
    EXPECT_STREQ(MD::CONFIG_PATH.default_path,
                 "./etc:.:/home/hxq/config/HXQconfig:./config_latest:./Config:./cfg");
    // The parameter takes over both the variable name and the default list from the constant.
    MD::FileSearchParameter parameter(MD::CONFIG_PATH);
    EXPECT_EQ(parameter.m_env_variable, "CONFIG_PATH");
    EXPECT_EQ(parameter.m_default_path, MD::CONFIG_PATH.default_path);
}

// The files are created from the last directory to the first, so each new one has to take over
// from the one before.
TEST(FileSearch, FirstExistingDirectoryWins) {
    TempDir a, b;
    ScopedEnv env("CONFIG_PATH", a.str() + ":" + b.str());
    // Finding nothing is reported as an empty string, not as an exception.
    EXPECT_EQ(MD::file_search("message/field_map.txt", MD::CONFIG_PATH), "");
    b.write("message/field_map.txt", "x");
    EXPECT_EQ(MD::file_search("message/field_map.txt", MD::CONFIG_PATH),
              b.str() + "/message/field_map.txt");
    a.write("message/field_map.txt", "x");
    // The two extra arguments do not change the result for this layout.
    EXPECT_EQ(MD::file_search("message/field_map.txt", MD::CONFIG_PATH, "product", "company"),
              a.str() + "/message/field_map.txt");
    // A directory counts like a file.
    EXPECT_EQ(MD::file_search("message", MD::CONFIG_PATH), a.str() + "/message");
}

TEST(FileSearch, EmptyElementSearchesTheRoot) {
    TempDir rooted, a, b;
    const std::string target = rooted_target(rooted, "field_map.txt");
    // The double colon puts an empty element between the two directories. It stands for "/" and
    // takes its turn in list order: after a, before b.
    ScopedEnv env("CONFIG_PATH", a.str() + "::" + b.str());

    b.write(target, "x");
    EXPECT_EQ(MD::file_search(target, MD::CONFIG_PATH), b.str() + "/" + target);
    rooted.write("field_map.txt", "x");
    EXPECT_EQ(MD::file_search(target, MD::CONFIG_PATH), "/" + target);
    a.write(target, "x");
    EXPECT_EQ(MD::file_search(target, MD::CONFIG_PATH), a.str() + "/" + target);
}

TEST(FileSearch, EmptyVariableSearchesOnlyTheRoot) {
    TempDir rooted, cwd_like;
    const std::string target = rooted_target(rooted, "f.txt");
    // The variable is set but empty, which differs from unset: it is a list with one empty
    // element, not a reason to use the default list.
    ScopedEnv env("CONFIG_PATH", std::string());
    // The default list (starting with ".") is not used even though the file
    // exists relative to the current directory.
    fs::path old_cwd = fs::current_path();
    cwd_like.write(target, "x");
    fs::current_path(cwd_like.path());
    EXPECT_EQ(MD::file_search(target, MD::CONFIG_PATH), "");
    rooted.write("f.txt", "x");
    EXPECT_EQ(MD::file_search(target, MD::CONFIG_PATH), "/" + target);
    // The current directory belongs to the whole process, so it is restored here, before cwd_like
    // goes away.
    fs::current_path(old_cwd);
}

TEST(FileSearch, DefaultListWhenVariableUnset) {
    TempDir a, b, rooted;
    ScopedEnv env(k_unset_variable, std::nullopt);
    b.write("conf/x.conf", "x");
    MD::FileSearchParameter parameter(k_unset_variable);
    // The default list applies because the variable is unset; the file is in b only, so the search
    // must go on past a.
    EXPECT_EQ(MD::file_search("conf/x.conf", parameter.default_path(a.str() + ":" + b.str())),
              b.str() + "/conf/x.conf");

    // Without a default list the single empty element is the root.
    const std::string target = rooted_target(rooted, "y.conf");
    rooted.write("y.conf", "x");
    EXPECT_EQ(MD::file_search(target, MD::FileSearchParameter(std::string(k_unset_variable))),
              "/" + target);
}

TEST(FileSearch, VariableIsReadOnEverySearch) {
    TempDir a, b;
    a.write("p.conf", "x");
    b.write("p.conf", "x");
    // The parameter is built once, before either value is set. It holds the variable's name and
    // not its value, so the second search follows the change to b.
    MD::FileSearchParameter parameter(MD::CONFIG_PATH);
    {
        ScopedEnv env("CONFIG_PATH", a.str());
        EXPECT_EQ(MD::file_search("p.conf", parameter), a.str() + "/p.conf");
    }
    ScopedEnv env("CONFIG_PATH", b.str());
    EXPECT_EQ(MD::file_search("p.conf", parameter), b.str() + "/p.conf");
}

}  // namespace
