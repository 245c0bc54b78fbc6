// Request identity: identities from Basic credentials, ticket fields and
// "x-tarn-" headers, the printers, and the system ticket obtained from a
// token program (a script of ours chosen through GKX_TOKEN_BINARY; each test
// case runs in its own process, so each may choose its own program).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "qv_log_capture.h"
#include "vorn/http/vorn_HttpHeader2.h"
#include "vorn/http/vorn_HttpPrincipal.h"

using vorn::HttpHeader2;
using vorn::HttpPrincipal;

TEST(HttpPrincipal, EmptyPrincipalAnswersEmptyValues) {
    HttpHeader2 hdr;
    HttpPrincipal p(hdr);
    EXPECT_EQ("", p.user());
    EXPECT_EQ(vorn::HTTPAUTHTYPE_UNDEFINED, p.auth_type());
    EXPECT_EQ(HttpPrincipal::HTTPUSERTYPE_UNKNOWN, p.user_type());
    EXPECT_FALSE(p.morphed());
    std::ostringstream os;
    os << p;
    EXPECT_EQ("user: real_user: morphed:0 user_type:unknown auth_type:0 client: serial:", os.str());

    p.user("u")
        .morphed(true)
        .auth_type(vorn::HTTPAUTHTYPE_ANONYMOUS)
        .user_type(HttpPrincipal::HTTPUSERTYPE_EMPLOYEE);
    os.str("");
    os << p;
    EXPECT_EQ("user:u real_user: morphed:1 user_type:employee auth_type:1 client: serial:",
              os.str());
    p.clear();
    EXPECT_EQ("", p.user());
    EXPECT_FALSE(p.morphed());
}

TEST(HttpPrincipal, TervaneAuthFromFields) {
    HttpHeader2 hdr;
    HttpPrincipal p(hdr);
    p.tervane_auth("acme", "", "alice", "77", "MORPHED", "CLIENT");
    EXPECT_EQ("acme", p.user());
    EXPECT_EQ("acme", p.client());
    EXPECT_EQ("", p.serial());
    EXPECT_EQ("alice-77", p.real_user());
    EXPECT_TRUE(p.morphed());
    EXPECT_EQ(HttpPrincipal::HTTPUSERTYPE_CLIENT, p.user_type());
    EXPECT_EQ(vorn::HTTPAUTHTYPE_TERVANE_TICKET, p.auth_type());

    p.tervane_auth("bob", "12", "", "", "morphed", "client");
    EXPECT_EQ("bob-12", p.user());
    EXPECT_EQ("", p.real_user());
    EXPECT_FALSE(p.morphed());
    EXPECT_EQ(HttpPrincipal::HTTPUSERTYPE_CLIENT, p.user_type());  // "client" is not a type text
}

// Fields given from the principal itself are read as if copied first.
TEST(HttpPrincipal, IdentityFromItsOwnFields) {
    HttpHeader2 hdr;
    HttpPrincipal p(hdr);
    p.tervane_auth("client-c", "serial-s", "", "", "", "CLIENT");
    p.tervane_auth(p.serial(), p.client(), p.user(), "", "", "");
    EXPECT_EQ("serial-s", p.client());
    EXPECT_EQ("client-c", p.serial());
    EXPECT_EQ("serial-s-client-c", p.user());
    EXPECT_EQ("client-c-serial-s", p.real_user());
    EXPECT_EQ(HttpPrincipal::HTTPUSERTYPE_CLIENT, p.user_type());
    p.basic_auth(p.client());
    EXPECT_EQ("serial-s", p.user());
    EXPECT_EQ("", p.client());
    EXPECT_EQ(vorn::HTTPAUTHTYPE_BASIC, p.auth_type());
}

TEST(HttpPrincipal, TicketFromHeaders) {
    HttpHeader2 hdr;
    HttpPrincipal p(hdr);
    p.user("kept").client("c").serial("s").real_user("r").morphed(true).user_type(
        HttpPrincipal::HTTPUSERTYPE_CLIENT);
    p.ticket_from_header();
    EXPECT_EQ(vorn::HTTPAUTHTYPE_TERVANE_TICKET, p.auth_type());
    EXPECT_EQ(HttpPrincipal::HTTPUSERTYPE_UNKNOWN, p.user_type());
    EXPECT_EQ("", p.client());
    EXPECT_EQ("", p.serial());
    EXPECT_EQ("", p.real_user());
    EXPECT_FALSE(p.morphed());
    EXPECT_EQ("kept", p.user());

    hdr.set("X-Tarn-UserType", "SYSTEM").set("x-tarn-system", "svc");
    p.ticket_from_header();
    EXPECT_EQ(HttpPrincipal::HTTPUSERTYPE_SYSTEM, p.user_type());
    EXPECT_EQ("svc", p.user());

    hdr.clear();
    hdr.set("x-tarn-usertype", "EMPLOYEE")
        .set("x-tarn-username", "emp")
        .set("x-tarn-serial", "9")
        .set("x-tarn-original-username", "orig")
        .set("x-tarn-original-serial", "3")
        .set("x-tarn-userstate", "MORPHED");
    p.ticket_from_header();
    EXPECT_EQ(HttpPrincipal::HTTPUSERTYPE_EMPLOYEE, p.user_type());
    EXPECT_EQ("emp-9", p.user());
    EXPECT_EQ("orig-3", p.real_user());
    EXPECT_TRUE(p.morphed());

    p.basic_auth("basic-user");
    EXPECT_EQ("basic-user", p.user());
    EXPECT_EQ(vorn::HTTPAUTHTYPE_BASIC, p.auth_type());
    EXPECT_EQ("", p.client());
    EXPECT_EQ("", p.serial());
    EXPECT_EQ("", p.real_user());
    EXPECT_EQ(HttpPrincipal::HTTPUSERTYPE_UNKNOWN, p.user_type());
    EXPECT_FALSE(p.morphed());
}

TEST(HttpPrincipal, CopiesAreDeepAndKeepOrChooseTheirHeaderBlock) {
    HttpHeader2 a, b;
    HttpPrincipal pa(a);
    pa.user("u1");
    HttpPrincipal pb(b, pa);
    pa.user("u2");
    EXPECT_EQ("u1", pb.user());
    b.set("x-tarn-username", "from-b");
    pb.ticket_from_header();
    EXPECT_EQ("from-b", pb.user());

    HttpPrincipal same(pa);
    a.set("x-tarn-username", "from-a");
    same.ticket_from_header();
    EXPECT_EQ("from-a", same.user());

    pb = pa;
    EXPECT_EQ("u2", pb.user());
    pb.ticket_from_header();
    EXPECT_EQ("from-b", pb.user());  // the binding stays
    HttpPrincipal none(a);
    pb = none;
    EXPECT_EQ("", pb.user());
    EXPECT_EQ(vorn::HTTPAUTHTYPE_UNDEFINED, pb.auth_type());
}

TEST(HttpPrincipal, PrintersAndSignatureCensor) {
    std::ostringstream os;
    os << HttpPrincipal::HTTPUSERTYPE_SYSTEM << "," << static_cast<HttpPrincipal::UserType>(3);
    EXPECT_EQ("system,unknown", os.str());
    EXPECT_EQ("abc...", vorn::censor_tarn_signature("abc"));
    EXPECT_EQ("...", vorn::censor_tarn_signature(""));
    EXPECT_EQ("abcde...", vorn::censor_tarn_signature("abcdefgh"));
}

// A request's header block and principal, with the token program chosen.
class SystemTicket : public ::testing::Test {
protected:
    SystemTicket() : principal(hdr) {}

    // The call without arguments, or the one with a time limit.
    int run(const char* mode) {
        choose(mode);
        return principal.set_system_ticket();
    }
    int run(const char* mode, unsigned timeout_ms) {
        choose(mode);
        return principal.set_system_ticket(timeout_ms);
    }
    void choose(const char* mode) {
        setenv("GKX_TOKEN_BINARY", QV_TESTING_DIR "/fake_token_program.sh", 1);
        setenv("FAKE_TOKEN_MODE", mode, 1);
    }
    void TearDown() override {
        // The output carries the ticket: it must never reach the log.
        for (const std::string& line : log.lines())
            EXPECT_EQ(std::string::npos, line.find("SECRET")) << line;
        // Every child has been reaped.
        errno = 0;
        EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG));
        EXPECT_EQ(ECHILD, errno);
    }

    qv_test::LogCapture log{vorn::VORN_LOG_ERROR};
    HttpHeader2 hdr;
    HttpPrincipal principal;
};

TEST_F(SystemTicket, HeaderBlockOutputBecomesHeadersAndIdentity) {
    hdr.set("Accept", "*/*");
    EXPECT_EQ(0, run("block"));
    EXPECT_EQ(4u, hdr.count());
    EXPECT_EQ("SECRETSIGNATURE", hdr.get<std::string>("x-tarnsig-sig"));
    EXPECT_EQ("svc_test", principal.user());
    EXPECT_EQ(HttpPrincipal::HTTPUSERTYPE_SYSTEM, principal.user_type());
    EXPECT_EQ(vorn::HTTPAUTHTYPE_TERVANE_TICKET, principal.auth_type());
    // The request's own framing is not touched by the program's block.
    EXPECT_EQ(vorn::HTTPTRANSFERENCODING_UNDEFINED, hdr.get_transfer_encoding());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SystemTicket, LinesWithoutFinalEmptyLineSucceed) {
    EXPECT_EQ(0, run("no_end"));
    EXPECT_EQ(3u, hdr.count());
}

TEST_F(SystemTicket, ProgramGetsItsFixedArguments) {
    EXPECT_EQ(0, run("args"));
    EXPECT_EQ("[][system][2]", hdr.get<std::string>("x-args"));
}

// This process's pipes above standard error that a child keeps across exec.
static std::set<int> principal_inheritable_pipes() {
    std::set<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    while (const struct dirent* e = ::readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        struct stat st;
        if (fd > 2 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
            (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
            fds.insert(fd);
    }
    ::closedir(dir);
    return fds;
}

// The program inherits the descriptors the application left open for it (it
// writes to one and reads from another), but no end of a call's pipe: two
// calls at once, the second started while the first one's program runs, and
// each program's pipes above standard error are exactly those this process
// left open.
TEST_F(SystemTicket, ProgramInheritsOpenDescriptorsButNoCallsPipe) {
    int ready[2], gate[2];
    ASSERT_EQ(0, ::pipe2(ready, O_CLOEXEC));
    ASSERT_EQ(0, ::pipe2(gate, O_CLOEXEC));
    ASSERT_EQ(0, ::fcntl(ready[1], F_SETFD, 0));
    ASSERT_EQ(0, ::fcntl(gate[0], F_SETFD, 0));
    setenv("FAKE_TOKEN_FD", std::to_string(ready[1]).c_str(), 1);
    setenv("FAKE_TOKEN_GATE", std::to_string(gate[0]).c_str(), 1);
    choose("fd");
    const std::set<int> left_open = principal_inheritable_pipes();
    ASSERT_EQ(1u, left_open.count(ready[1]));
    ASSERT_EQ(1u, left_open.count(gate[0]));

    // A program says "r" once it runs; a bound keeps a program that cannot
    // from hanging the test.
    auto program_runs = [&ready] {
        struct pollfd p = {ready[0], POLLIN, 0};
        char c = 0;
        return ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1 && c == 'r';
    };
    HttpHeader2 hdr2;
    HttpPrincipal principal2(hdr2);
    int rc1 = -100, rc2 = -100;
    std::thread first([&] { rc1 = principal.set_system_ticket(); });
    const bool first_runs = program_runs();
    std::thread second([&] { rc2 = principal2.set_system_ticket(); });
    const bool second_runs = program_runs();
    EXPECT_EQ(2, ::write(gate[1], "\n\n", 2));
    first.join();
    second.join();
    for (int fd : {ready[0], ready[1], gate[0], gate[1]}) ::close(fd);

    EXPECT_TRUE(first_runs);
    EXPECT_TRUE(second_runs);
    EXPECT_EQ(0, rc1);
    EXPECT_EQ(0, rc2);
    for (HttpHeader2* h : {&hdr, &hdr2}) {
        std::istringstream listed(h->get<std::string>("x-pipes"));
        const std::set<int> pipes{std::istream_iterator<int>(listed), std::istream_iterator<int>()};
        EXPECT_EQ(left_open, pipes) << h->get<std::string>("x-pipes");
    }
}

// The lines parsed before the fault stay in the request's headers; the
// identity is not read from them.
TEST_F(SystemTicket, OutputThatIsNotAHeaderBlockKeepsTheLinesBeforeTheFault) {
    struct Case {
        const char* mode;
        int result;
        size_t headers;  // the request's, its own "Accept" included
        const char* line;
    } cases[] = {
        {"no_colon", 71, 2,
         "tarn failed to generate a ticket err: 71 nconsumed: 25 size: 34 header names: "
         "x-tarn-usertype"},
        {"trailing", -1, 4,
         "tarn failed to generate a ticket err: 0 nconsumed: 84 size: 97 header names: "
         "x-tarn-usertype x-tarn-system "
         "X-TarnSig-Sig"},
        {"no_crlf", -1, 2,
         "tarn failed to generate a ticket err: 0 nconsumed: 25 size: 51 header names: "
         "x-tarn-usertype"},
        {"empty", -1, 1,
         "tarn failed to generate a ticket err: 0 nconsumed: 0 size: 0 header names:"},
    };
    for (const Case& c : cases) {
        log.clear();
        hdr.clear();
        hdr.set("Accept", "*/*");
        EXPECT_EQ(c.result, run(c.mode)) << c.mode;
        EXPECT_EQ(c.headers, hdr.count()) << c.mode;
        if (c.headers > 1) {
            EXPECT_EQ("SYSTEM", hdr.get<std::string>("x-tarn-usertype")) << c.mode;
        }
        EXPECT_EQ(vorn::HTTPAUTHTYPE_UNDEFINED, principal.auth_type()) << c.mode;
        ASSERT_FALSE(log.lines().empty()) << c.mode;
        EXPECT_EQ(c.line, log.lines().back());
    }
}

// Lines that add no new header still join the values they repeat.
TEST_F(SystemTicket, OutputOfOnlyKnownHeadersIsRefused) {
    hdr.set("x-tarn-usertype", "CLIENT").set("x-tarn-system", "x").set("x-tarnsig-sig", "y");
    EXPECT_EQ(-1, run("block"));
    EXPECT_EQ("CLIENT,SYSTEM", hdr.get<std::string>("x-tarn-usertype"));
    EXPECT_EQ(vorn::HTTPAUTHTYPE_UNDEFINED, principal.auth_type());
}

TEST_F(SystemTicket, FailingProgramsReportTheirEnd) {
    EXPECT_EQ(3, run("exit3"));
    EXPECT_EQ(0u, hdr.count());
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("tarn ticket error in child exited error: 3 err: 3", log.lines()[0]);

    log.clear();
    EXPECT_EQ(-1, run("signal"));
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("tarn ticket error in child recvd signal: 9 err: -1", log.lines()[0]);
}

TEST_F(SystemTicket, ProgramThatCannotStartExitsWithOne) {
    setenv("GKX_TOKEN_BINARY", "/nonexistent/tarn_token", 1);
    EXPECT_EQ(1, principal.set_system_ticket());
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("tarn ticket error in child exited error: 1 err: 1", log.lines()[0]);
}

TEST_F(SystemTicket, ProgramThatHangsIsKilledAfterTheTimeLimit) {
    EXPECT_EQ(110, run("hang", 300));
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("tarn ticket error on read() err: 110", log.lines()[0]);

    // The program closes its output at once and then outlives the limit; the
    // limit leaves a slow machine time to start the shell and close it.
    log.clear();
    EXPECT_EQ(110, run("linger", 2000));
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("tarn ticket error in child time-out err: 110", log.lines()[0]);
    EXPECT_EQ(0u, hdr.count());
}
