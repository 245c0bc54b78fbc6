// The environment cache: snapshot at the first call, case-insensitive
// fall-back, integer reading, and live reading after the exit clean-up.
// Every case runs in a process of its own, so each starts without a snapshot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qv_test_util.h"
#include "vorn/proc/vorn_Env.h"

extern char** environ;

namespace {

TEST(vorn_Env, ExactThenIgnoringCase) {
    qv_test::ScopedEnv only("QVENV_UPPERONLY", std::string("upper"));
    EXPECT_EQ(vorn::getenv("QVENV_UPPERONLY"), "upper");
    EXPECT_EQ(vorn::getenv("qvenv_upperonly"), "upper");
    EXPECT_EQ(vorn::getenv("QvEnv_UpperOnly", "dflt"), "upper");
    EXPECT_EQ(vorn::getenv("QVENV_UPPERONLY_NOT"), "");
    EXPECT_EQ(vorn::getenv("QVENV_UPPERONL", std::string("d")), "d");
}

TEST(vorn_Env, ExactMatchWinsOverFirstCaseVariant) {
    // "Qvenv_Mix" enters the environment first, "QVENV_MIX" after it.
    qv_test::ScopedEnv first("Qvenv_Mix", std::string("mixed"));
    qv_test::ScopedEnv second("QVENV_MIX", std::string("upper"));
    std::string earlier;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "Qvenv_Mix=", 10) == 0) {
            earlier = "mixed";
            break;
        }
        if (std::strncmp(*e, "QVENV_MIX=", 10) == 0) {
            earlier = "upper";
            break;
        }
    }
    ASSERT_FALSE(earlier.empty());

    EXPECT_EQ(vorn::getenv("QVENV_MIX"), "upper");
    EXPECT_EQ(vorn::getenv("Qvenv_Mix"), "mixed");
    EXPECT_EQ(vorn::getenv("qvenv_mix"), earlier);
}

TEST(vorn_Env, SnapshotIsNotRefreshed) {
    qv_test::ScopedEnv before("QVENV_BEFORE", std::string("b"));
    EXPECT_EQ(vorn::getenv("QVENV_BEFORE"), "b");
    qv_test::ScopedEnv after("QVENV_AFTER", std::string("a"));
    qv_test::ScopedEnv changed("QVENV_BEFORE", std::string("changed"));
    EXPECT_EQ(vorn::getenv("QVENV_AFTER", "unset"), "unset");
    EXPECT_EQ(vorn::getenv("QVENV_BEFORE"), "b");
}

TEST(vorn_Env, IntegerValues) {
    struct Case {
        const char* value;
        int expected;
    } cases[] = {
        {"12abc", 12}, {"abc", 0}, {"", 0}, {"-42", -42}, {"  7", 7}, {"4294967297", 1},
    };
    std::vector<std::unique_ptr<qv_test::ScopedEnv>> envs;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        envs.emplace_back(new qv_test::ScopedEnv("QVENV_INT" + std::to_string(i), cases[i].value));
    }
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::string name = "QVENV_INT" + std::to_string(i);
        EXPECT_EQ(vorn::getenv_int(name.c_str(), -1), cases[i].expected) << cases[i].value;
    }
    EXPECT_EQ(vorn::getenv_int("QVENV_INT_UNSET", 77), 77);
}

TEST(vorn_Env, EmptyValueCountsAsSet) {
    qv_test::ScopedEnv empty("QVENV_EMPTY", std::string(""));
    EXPECT_EQ(vorn::getenv("QVENV_EMPTY", "default"), "");
    EXPECT_EQ(vorn::getenv("qvenv_empty", std::string("default")), "");
}

// Replaces the process environment with the current one plus `extra` entries,
// written verbatim (so entries without "=" can be made).
class RawEnviron {
public:
    explicit RawEnviron(std::vector<std::string> extra) : m_extra(std::move(extra)) {
        m_saved = environ;
        for (char** e = environ; *e != nullptr; ++e) m_array.push_back(*e);
        for (auto& s : m_extra) m_array.push_back(&s[0]);
        m_array.push_back(nullptr);
        environ = m_array.data();
    }
    ~RawEnviron() { environ = m_saved; }

private:
    std::vector<std::string> m_extra;
    std::vector<char*> m_array;
    char** m_saved;
};

TEST(vorn_Env, EntryWithoutEqualsIsNeverFound) {
    RawEnviron raw({"QVENV_NOEQ", "QVENV_FIRST=one", "QVENV_FIRST=two", "=nameless"});
    EXPECT_EQ(vorn::getenv("QVENV_NOEQ", "missing"), "missing");
    EXPECT_EQ(vorn::getenv("qvenv_noeq", "missing"), "missing");
    EXPECT_EQ(vorn::getenv("QVENV_FIRST"), "one");
    EXPECT_EQ(vorn::getenv("", "d"), "nameless");
}

// Runs every exit handler and static destructor of the process, as exit()
// would, but returns to the caller.
extern "C" void __cxa_finalize(void*);

TEST(vorn_Env, ReadsLiveEnvironmentAfterExitCleanup) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RawEnviron raw({"QVENV_NOEQ"});
            ::setenv("Qvenv_Case", "mixed", 1);
            ::setenv("QVENV_CASE", "upper", 1);
            vorn::getenv("QVENV_CASE");        // the snapshot is taken here
            ::setenv("QVENV_LATE", "31x", 1);  // so this is not in it
            if (vorn::getenv("QVENV_LATE", "none") != "none") std::_Exit(3);

            __cxa_finalize(nullptr);
            // From here on calls behave as in a late exit handler.
            std::string out = "late=" + vorn::getenv("qvenv_late", "none") +
                              " exact=" + vorn::getenv("QVENV_CASE") +
                              " icase=" + vorn::getenv("qvenv_case") +
                              " noeq=" + vorn::getenv("QVENV_NOEQ", "none") +
                              " int=" + std::to_string(vorn::getenv_int("QVENV_LATE", -1)) + "\n";
            ssize_t rc = ::write(2, out.data(), out.size());
            ::_exit(rc > 0 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "late=31x exact=upper icase=mixed noeq=none int=31");
}

}  // namespace
