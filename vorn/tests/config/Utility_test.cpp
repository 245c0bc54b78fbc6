// Utility: the command-line check and its raw comma lists, getline and read
// across input files (a missing one reported on standard error and skipped)
// or the standard input, long lines and short last blocks delivered from the
// same file, and failed streams before initialize.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qv_test_util.h"
#include "vorn/config/vorn_Utility.h"

namespace {

using Args = std::vector<std::string>;

// Points descriptor `fd` at a file for the object's lifetime; release()
// puts the descriptor back and returns what was written to it.
class FdCapture {
public:
    FdCapture(int fd, const std::string& path) : m_fd(fd), m_path(path) {
        flush();
        m_saved = ::dup(fd);
        int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, fd);
        ::close(out);
    }
    ~FdCapture() { release(); }

    std::string release() {
        if (m_saved < 0) return m_text;
        flush();
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
        m_saved = -1;
        std::ifstream in(m_path);
        m_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return m_text;
    }

private:
    static void flush() {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
    }

    int m_fd;
    std::string m_path;
    int m_saved = -1;
    std::string m_text;
};

// A utility over a command line whose file names are taken from the
// temporary directory.
class UtilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir.write("a", "1\n2\n");
        m_dir.write("b", "3");
    }

    std::string path(const std::string& name) const { return (m_dir.path() / name).string(); }

    // Keeps the argument texts alive for the utility's constructor.
    vorn::Utility* make(const Args& line) {
        std::vector<const char*> argv;
        for (const std::string& a : line) argv.push_back(a.c_str());
        m_utility.reset(new vorn::Utility(static_cast<int>(argv.size()), argv.data()));
        return m_utility.get();
    }

    // Every line getline gives until the stream fails.
    static Args lines(const vorn::Utility& u, std::streamsize n = 64, char delim = '\n') {
        Args out;
        std::vector<char> buf(static_cast<size_t>(n));
        for (int guard = 0; guard < 100 && u.getline(buf.data(), n, delim); ++guard)
            out.push_back(buf.data());
        return out;
    }

    qv_test::TempDir m_dir;
    std::unique_ptr<vorn::Utility> m_utility;
};

TEST_F(UtilityTest, LinesRunAcrossTheFilesAndAMissingOneIsReportedOnStandardOutput) {
    vorn::Utility* u = make({"prog", "-v", path("a"), path("b")});
    ASSERT_TRUE(u->initialize(Args{"-v"}, Args{}));
    EXPECT_EQ(lines(*u), (Args{"1", "2", "3"}));
    char buf[8];
    EXPECT_TRUE(u->getline(buf, sizeof buf).fail());  // stays failed
    EXPECT_EQ(u->app_name(), "prog");
    EXPECT_TRUE(u->get_arguments().exists("-v"));

    u = make({"prog", path("a"), path("missing"), path("b")});
    FdCapture out(1, path("stdout")), err(2, path("stderr"));
    bool ok = u->initialize("", "");
    Args got = lines(*u);
    const std::string out_text = out.release(), err_text = err.release();
    ASSERT_TRUE(ok);
    EXPECT_EQ(got, (Args{"1", "2", "3"}));
    EXPECT_EQ(out_text, "Couldn't open file " + path("missing") + "\n");
    EXPECT_EQ(err_text, "");
}

TEST_F(UtilityTest, OnlyMissingFilesFailInitializeAndEveryOneIsReported) {
    vorn::Utility* u = make({"prog", path("gone1"), path("gone2")});
    FdCapture out(1, path("stdout")), err(2, path("stderr"));
    bool ok = u->initialize(Args{}, Args{});
    const std::string out_text = out.release(), err_text = err.release();
    EXPECT_FALSE(ok);
    EXPECT_EQ(out_text, "Couldn't open file " + path("gone1") + "\nCouldn't open file " +
                            path("gone2") + "\n");
    EXPECT_EQ(err_text, "");
    char buf[8];
    EXPECT_TRUE(u->getline(buf, sizeof buf).fail());
}

TEST_F(UtilityTest, ReadsBeforeASuccessfulInitializeGetAFailedStream) {
    char buf[8];
    vorn::Utility empty;
    EXPECT_TRUE(empty.getline(buf, sizeof buf).fail());
    EXPECT_TRUE(empty.getline(buf, sizeof buf, ';').fail());
    EXPECT_TRUE(empty.read(buf, sizeof buf).fail());

    vorn::Utility* u = make({"prog", path("a"), "-v"});  // an option after a file name
    EXPECT_FALSE(u->initialize("-v", ""));
    EXPECT_TRUE(u->getline(buf, sizeof buf).fail());
    EXPECT_TRUE(u->read(buf, sizeof buf).fail());
}

TEST_F(UtilityTest, CommaListsKeepWhiteSpaceAndEmptyNames) {
    struct Case {
        Args line;
        const char* flags;
        const char* valued;
        bool ok;
    };
    const Case cases[] = {
        // The empty valued option "" takes the argument after it.
        {{"prog", "", "x"}, "-v", "", true},
        {{"prog", ""}, "-v", "", false},
        {{"prog", "-v", "", "x"}, "-v", "", true},
        {{"prog", "", "-q"}, "-v,,-q", "-o", true},  // the middle flag is empty
        {{"prog", "-v"}, " -v", "-o", false},        // not trimmed: -v is unknown
        {{"prog", "-o", "x"}, "-v", "-o ", false},
        {{"prog", "-o", "x"}, "-v", "-o", true},
    };
    for (const Case& c : cases) {
        // Every accepted line here names no file: the standard input is
        // taken but not read.
        EXPECT_EQ(make(c.line)->initialize(c.flags, c.valued), c.ok)
            << c.flags << " / " << c.valued << " / " << vorn::join(c.line, ' ');
    }
}

TEST_F(UtilityTest, OptionsOnlyReadTheStandardInput) {
    m_dir.write("stdin", "x;y\nz");
    int saved = ::dup(0);
    int in = ::open(path("stdin").c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    ::dup2(in, 0);
    ::close(in);
    vorn::Utility* u = make({"prog", "-o", "val"});
    bool ok = u->initialize(Args{}, Args{"-o"});
    Args got = lines(*u, 64, ';');
    ::dup2(saved, 0);
    ::close(saved);
    std::clearerr(stdin);
    std::cin.clear();
    ASSERT_TRUE(ok);
    EXPECT_EQ(got, (Args{"x", "y\nz"}));
}

TEST_F(UtilityTest, LongLinesAreDeliveredInPiecesFromTheSameFile) {
    m_dir.write("long", "abcdefgh\nz\n");
    m_dir.write("next", "next\n");
    vorn::Utility* u = make({"prog", path("long"), path("next")});
    ASSERT_TRUE(u->initialize(Args{}, Args{}));
    char buf[4];
    std::istream& first = u->getline(buf, sizeof buf);
    EXPECT_TRUE(first.good());
    EXPECT_EQ(first.gcount(), 3);  // a whole line would count its line feed
    EXPECT_EQ(std::string(buf), "abc");
    EXPECT_EQ(lines(*u, 4), (Args{"def", "gh", "z", "nex", "t"}));
}

TEST_F(UtilityTest, AShortLastBlockIsDeliveredBeforeTheNextFile) {
    m_dir.write("c", "12345");
    m_dir.write("d", "678");
    vorn::Utility* u = make({"prog", path("c"), path("d")});
    ASSERT_TRUE(u->initialize(Args{}, Args{}));
    struct Block {
        std::string bytes;
        bool ok;
    };
    const Block expected[] = {{"1234", true}, {"5", true}, {"678", true}, {"", false}};
    for (const Block& want : expected) {
        char buf[4];
        std::istream& in = u->read(buf, sizeof buf);
        EXPECT_EQ(static_cast<bool>(in), want.ok);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(in.gcount())), want.bytes);
    }
}

}  // namespace
