// Mail alerts against a fake mail program that records its argument vector
// and its standard input: argv and body exact, refusals, failures of the
// program, a mail program the application reaps itself, and the interval of
// send_mail with its log lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_test_util.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/log/vorn_MailAlert.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_log_lock;
std::vector<std::string> g_log;

void mail_capture_sink(const vorn::Logger::Message* records, size_t count) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    for (size_t i = 0; i < count; ++i)
        if (records[i].m_level == vorn::VORN_LOG_ERROR) g_log.push_back(records[i].m_msg);
}

std::vector<std::string> logged() {
    std::lock_guard<std::mutex> guard(g_log_lock);
    return g_log;
}

std::string mail_read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Recorded {
    std::vector<std::string> args;  // without the program name
    std::string body;
};

// Runs first, before any test of this binary changes the settings.
TEST(vorn_MailSettings, DefaultsAndEnquote) {
    EXPECT_EQ(vorn::Mail::mail_program(), "/bin/mailx");
    EXPECT_EQ(vorn::Mail::mail_domain(), "localhost");
    EXPECT_EQ(vorn::Mail::enquote(""), "\"\"");
    EXPECT_EQ(vorn::Mail::enquote("a \"b\" c\\d"), "\"a \\\"b\\\" c\\\\d\"");
}

class vorn_MailAlert : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_log_lock);
            g_log.clear();
        }
        vorn::Logger::set_log_sink(mail_capture_sink);
        const fs::path program = tmp.path() / "fake_mailx.sh";
        fs::copy_file(fs::path(QV_TESTING_DIR) / "fake_mailx.sh", program);
        ::chmod(program.c_str(), 0755);
        out_dir = tmp.path() / "out";
        fs::create_directories(out_dir);
        vorn::Mail::set_mail_program(program.string());
        vorn::Mail::set_mail_domain("corp.test");
    }

    // The runs of the fake program recorded so far.
    std::vector<Recorded> recorded() const {
        std::vector<Recorded> runs;
        for (const auto& entry : fs::directory_iterator(out_dir)) {
            if (entry.path().extension() != ".args") continue;
            Recorded r;
            const std::string raw = mail_read_file(entry.path());
            size_t start = 0;
            for (size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1)
                r.args.push_back(raw.substr(start, nul - start));
            fs::path body = entry.path();
            r.body = mail_read_file(body.replace_extension(".body"));
            runs.push_back(r);
        }
        return runs;
    }

    template <typename Pred>
    static bool wait_for(Pred pred) {
        for (int i = 0; i < 1000; ++i) {  // 10 s at most
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }

    bool logged_line(const std::string& line) const {
        for (const std::string& l : logged())
            if (l == line) return true;
        return false;
    }

    qv_test::TempDir tmp;
    fs::path out_dir;
    qv_test::ScopedEnv dir_env{"FAKE_MAILX_DIR", (tmp.path() / "out").string()};
};

TEST_F(vorn_MailAlert, SubjectAndRecipientsAreArgumentsAndBodyIsInput) {
    // Quotes, backslashes and shell syntax reach the program untouched.
    const std::string subj = "disk \"full\" \\ on $(hostname); `id` 'x'";
    const std::string body = "line one\nline two with \\ and \"\n";
    vorn::Mail mail(" ops , dev@example.org,, ", subj, body);
    EXPECT_EQ(mail.send(), 0);
    const std::vector<Recorded> runs = recorded();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args,
              (std::vector<std::string>{"-s", subj, "ops@corp.test", "dev@example.org"}));
    EXPECT_EQ(runs[0].body, body);
    EXPECT_TRUE(logged().empty());
}

TEST_F(vorn_MailAlert, NoRecipientOrOptionLikeRecipientRunsNothing) {
    EXPECT_EQ(vorn::Mail(" , ,\t, ", "s", "b").send(), 22);
    EXPECT_EQ(vorn::Mail("ok@example.org, -oPipe=/tmp/x", "s", "b").send(), 22);
    EXPECT_TRUE(recorded().empty());
    EXPECT_TRUE(logged_line("mailx error err: 22 recipient: -oPipe=/tmp/x"));
}

TEST_F(vorn_MailAlert, FailuresOfTheMailProgram) {
    {
        qv_test::ScopedEnv exit_env("FAKE_MAILX_EXIT", std::string("3"));
        EXPECT_EQ(vorn::Mail("ops", "s", "b").send(), -1);
        EXPECT_TRUE(logged_line("mailx error err: -1 exit status: 3"));
    }
    {
        // Exits without reading a body larger than the pipe: EPIPE, and the
        // process lives on.
        qv_test::ScopedEnv noread_env("FAKE_MAILX_NOREAD", std::string("1"));
        EXPECT_EQ(vorn::Mail("ops", "s", std::string(1 << 20, 'x')).send(), EPIPE);
    }
    vorn::Mail::set_mail_program((tmp.path() / "no_such_mailx").string());
    EXPECT_EQ(vorn::Mail("ops", "s", "b").send(), ENOENT);
    EXPECT_TRUE(logged_line("mailx error err: " + std::to_string(ENOENT)));
}

// An application that ignores SIGCHLD: the system reaps the mail program,
// so no exit status is left to wait for. A mail written whole is sent; a
// body the program did not take is still the write's error.
TEST_F(vorn_MailAlert, AMailProgramTheApplicationReapsIsNotAnError) {
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    EXPECT_EQ(vorn::Mail("ops", "reaped", "whole body\n").send(), 0);
    int not_read = 0;
    {
        qv_test::ScopedEnv noread_env("FAKE_MAILX_NOREAD", std::string("1"));
        not_read = vorn::Mail("ops", "s", std::string(1 << 20, 'x')).send();
    }
    ::sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(not_read, EPIPE);
    const std::vector<Recorded> runs = recorded();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args.at(1), "reaped");
    EXPECT_EQ(runs[0].body, "whole body\n");
    EXPECT_TRUE(logged().empty());
}

TEST_F(vorn_MailAlert, SendMailKeepsTheIntervalAndReportsFromItsThread) {
    EXPECT_EQ(vorn::Mail::mail_program(), (tmp.path() / "fake_mailx.sh").string());
    vorn::Logger::send_mail("ops", "first", "body one", 3600);
    vorn::Logger::send_mail("ops", "second", "body two", 3600);
    EXPECT_TRUE(logged_line("Dropping mail subj: second body two"));
    vorn::Logger::send_mail("ops", "third", "body three", 0);
    ASSERT_TRUE(wait_for([&] { return recorded().size() == 2; }));
    std::vector<std::string> subjects;
    for (const Recorded& r : recorded()) subjects.push_back(r.args.at(1));
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"first", "third"}));

    vorn::Logger::send_mail(" , ", "nobody", "b", 0);
    EXPECT_TRUE(wait_for([&] { return logged_line("Error sending mail! subject: nobody e: 22"); }));
}

}  // namespace
