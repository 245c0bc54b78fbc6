// The service skeleton on the current event loop, one scenario per process:
// construction and its refusals, the configuration with files, the "http:"
// source and overrides (secret values masked in the log), start and stop,
// the bus subjects TERMINATE, STATS.* and CONFIG.* from a peer on the test's
// own bus port, the statistics file and timer, SIGINT, SIGTERM and SIGCHLD,
// a child forked while another thread is in the signal handler, and the exit
// statuses of whole service programs (death tests), signals after the exit
// clean-up and exit() from a thread beside the running loop included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "qv_bus_test_util.h"
#include "qv_exit_beside.h"
#include "qv_hang_guard.h"
#include "qv_http_script_server.h"
#include "qv_test_util.h"
#include "service_test_util.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/internal/vorn_ExitSignalGate.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/service/vorn_Service2.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace fs = std::filesystem;
using qv_test::Argv;
using qv_test::BusPeer;
using qv_test::read_file;
using vorn::Service2;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A service that records what its hooks saw; hooks may end the loop.
class TestService : public Service2 {
public:
    using Service2::Service2;

    int pre_main() override {
        ++pre_mains;
        return pre_main_result;
    }
    int post_main(int err, int rtn) override {
        post_main_seen = {err, rtn};
        return 0;
    }
    void on_terminate(const std::string& frm, const std::string& sub,
                      const std::string& body) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            terminate_seen.push_back(frm + "|" + sub + "|" + body);
        }
        Service2::on_terminate(frm, sub, body);
    }
    void on_print_stats(std::ostream& os, vorn::sys_time_t, int) override {
        if (keeps_stats)
            os << "served " << ++reports << "\n";
        else
            Service2::on_print_stats(os, 0, 0);
    }
    void on_clear_stats(vorn::sys_time_t) override { ++clears; }
    void on_config_change() override {
        std::lock_guard<std::mutex> guard(lock);
        config_after_change = get_config().get<std::string>("A", "") + "," +
                              get_config().get<std::string>("B", "") + "," +
                              (get_config().exists("PROCESS::PID") ? "pid" : "");
    }
    void on_child_exit(pid_t child_pid, int ecode, bool core_dumped) override {
        std::lock_guard<std::mutex> guard(lock);
        children.push_back({child_pid, ecode, core_dumped});
    }

    struct Child {
        pid_t pid;
        int code;
        bool core;
    };
    int pre_main_result = 0;
    std::atomic<int> pre_mains{0};
    std::pair<int, int> post_main_seen{-1, -1};
    bool keeps_stats = false;
    std::atomic<int> reports{0};
    std::atomic<int> clears{0};
    std::mutex lock;
    std::vector<std::string> terminate_seen;
    std::string config_after_change;
    std::vector<Child> children;
};

// Each case: a working directory of its own with log/, stat/, etc/ and cfg/,
// and a bus port of its own with a peer on it.
class Service2Test : public ::testing::Test {
protected:
    void SetUp() override {
        m_old_cwd = fs::current_path();
        for (const char* d : {"log", "stat", "etc", "cfg"}) fs::create_directory(m_dir.path() / d);
        fs::current_path(m_dir.path());
        m_port = qv_test::free_udp_port();
        ASSERT_EQ(vorn::PostOffice::set_listen_address(qv_test::kBusGroup, m_port), 0);
        m_peer.reset(new BusPeer(m_port));
    }
    void TearDown() override {
        m_svc.reset();
        fs::current_path(m_old_cwd);
    }

    // The peer's message to this process's application `app`.
    void send(const std::string& app, const std::string& subject, const std::string& body) {
        m_peer->send(BusPeer::make(std::to_string(::getpid()), app, subject, body));
    }
    std::string log_of(const std::string& app) {
        return read_file(m_dir.path() / "log" / (app + ".log"));
    }
    bool wait_log(const std::string& app, const std::string& part) {
        return qv_test::wait_until([&] { return contains(log_of(app), part); });
    }

    // A started service "svc" with statistics off.
    TestService& started() {
        Argv a{"svc", "--service"};
        m_svc.reset(new TestService(Service2::Options(a.argc(), a.argv())));
        m_svc->set_stat_timer_interval(0);
        EXPECT_EQ(m_svc->start(), 0);
        return *m_svc;
    }

    // Runs the loop here while `driver` runs on a thread of its own.
    static int run_loop(Service2& svc, const std::function<void()>& driver, int* code = nullptr) {
        std::thread other(driver);
        const int rc = svc.main_loop(code);
        other.join();
        return rc;
    }

    qv_test::TempDir m_dir;
    fs::path m_old_cwd;
    unsigned short m_port = 0;
    std::unique_ptr<BusPeer> m_peer;
    std::unique_ptr<TestService> m_svc;
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction and configuration

TEST_F(Service2Test, RefusedCommandLineStartLeavesNoStateAndAnswers22) {
    Argv a{"/usr/bin/svc", "--appname"};
    {
        TestService svc(Service2::Options(a.argc(), a.argv()));
        EXPECT_EQ(Service2::get_exit_code(), 22);
        EXPECT_EQ(Service2::get_default(), &svc);
        EXPECT_EQ(svc.start(), 22);
        EXPECT_EQ(svc.main_loop(nullptr), 22);
        EXPECT_EQ(svc.stop(), 22);
        EXPECT_EQ(svc.app_name(), "");
        EXPECT_EQ(svc.get_arguments().size(), 0u);
        EXPECT_TRUE(svc.get_config().empty());
        EXPECT_FALSE(svc.config_exists());
        EXPECT_EQ(svc.get_selector(), nullptr);
        EXPECT_EQ(svc.load_config_file("x.cfg"), 22);
        svc.exit(1);
        svc.set_stat_timer_interval(1);
    }
    EXPECT_EQ(Service2::get_default(), nullptr);
    EXPECT_FALSE(fs::exists("log/svc.log"));
}

TEST_F(Service2Test, ConfigurationFromFilesOverridesAndBuiltInsWithSecretsMasked) {
    m_dir.write("etc/svc.cfg", "A = \"etc\"\nUSERS = \"(alice|filePw9)\"\nTOKEN = \"tok3n\"\n");
    m_dir.write("cfg/svc.cfg", "A = \"cfg\"\nPROCESS::PID = \"own\"\nsvc::LOGSIZE = \"5000\"\n");
    Argv a{"svc", "--service", "--set", "B = %A% ", "--set", "USERS=(bob|cmdPw7)"};
    {
        vorn::ConfigFile defaults;
        defaults.set("D", "default").set("A", "default");
        TestService svc(
            Service2::Options(a.argc(), a.argv()).default_config(defaults).secret_key("TOKEN"));
        EXPECT_EQ(Service2::get_exit_code(), 0);
        EXPECT_EQ(svc.app_name(), "svc");
        const vorn::ConfigFile& c = svc.get_config();
        EXPECT_TRUE(svc.config_exists());
        EXPECT_EQ(c.get<std::string>("D", ""), "default");
        EXPECT_EQ(c.get<std::string>("A", ""), "cfg");
        EXPECT_EQ(c.get<std::string>("B", ""), "%A%");
        EXPECT_EQ(c.get<std::string>("USERS", ""), "(bob|cmdPw7)");
        EXPECT_EQ(c.get<std::string>("PROCESS::PID", ""), "own");
        EXPECT_TRUE(c.exists("SYSTEM::HOSTNAME"));
        EXPECT_EQ(vorn::Logger::get_max_size(), 5000u);

        m_dir.write("extra.cfg", "E = \"%D%\"\n");
        EXPECT_EQ(svc.load_config_file("extra.cfg"), 0);
        EXPECT_EQ(svc.get_config().get<std::string>("E", ""), "default");
    }
    const std::string log = log_of("svc");
    EXPECT_TRUE(contains(log,
                         "Initializing. Args:\n   argc:6 { {svc}, {--service}, {--set}, "
                         "{B = %A% }, {--set}, {USERS=(bob|***)} }"))
        << log;
    EXPECT_TRUE(contains(log, "Successfully read config file: etc/svc.cfg")) << log;
    EXPECT_TRUE(contains(log, "Successfully read config file: cfg/svc.cfg")) << log;
    EXPECT_TRUE(contains(log, "  USERS = (alice|***)\n")) << log;
    EXPECT_TRUE(contains(log, "  TOKEN = ***\n")) << log;
    EXPECT_TRUE(contains(log, "Config override: \"B\" = \"%A%\"")) << log;
    EXPECT_TRUE(contains(log, "Config override: \"USERS\" = \"(bob|***)\"")) << log;
    EXPECT_TRUE(contains(log, "Setting max log size to 5000 bytes")) << log;
    EXPECT_FALSE(contains(log, "filePw9") || contains(log, "cmdPw7") || contains(log, "tok3n"))
        << log;
}

TEST_F(Service2Test, HttpConfigurationSourceAndFailedSourcesOnlyWarn) {
    qv_test::HttpScriptServer server;
    server.on_connection().respond(
        qv_test::HttpScriptServer::response("HTTP/1.1 200 OK", {}, "A = \"from http\"\n"));
    server.on_connection().respond(
        qv_test::HttpScriptServer::response("HTTP/1.1 404 Not Found", {}, ""));
    server.on_connection().read_request().close();
    server.start();
    const std::string good = server.url("/svc.cfg");
    const std::string missing = server.url("/none.cfg");
    const std::string closed = server.url("/closed.cfg");
    Argv a{"svc", "--service", "--logsize", "999",      "--config",
           good,  "--config",  missing,     "--config", closed};
    {
        TestService svc(Service2::Options(a.argc(), a.argv()));
        EXPECT_EQ(svc.get_config().get<std::string>("A", ""), "from http");
        EXPECT_EQ(vorn::Logger::get_max_size(), 40000000u);
    }
    const std::string log = log_of("svc");
    EXPECT_TRUE(contains(log, "Successfully read config file: " + good)) << log;
    EXPECT_TRUE(contains(log, "Error reading config file: " + missing + " e:404")) << log;
    EXPECT_TRUE(contains(log, "Error reading config file: " + closed + " e:")) << log;
    EXPECT_TRUE(contains(log,
                         "Invalid log size limit of 999. Value must be >= 1000. Reverting to "
                         "default of 40000000 bytes."))
        << log;
}

TEST_F(Service2Test, LogFallsBackToTheWorkingDirectory) {
    Argv a{"svc", "--service", "--log", "nodir/x.log"};
    {
        TestService svc(Service2::Options(a.argc(), a.argv()));
        EXPECT_EQ(svc.app_name(), "svc");
    }
    EXPECT_TRUE(contains(read_file("svc.log"), "Initializing. Args:"));
}

TEST_F(Service2Test, DestroyedWhileStartedLeavesNothingOnTheLoop) {
    started().set_stat_timer_interval(1);
    m_svc->stop();
    ASSERT_EQ(m_svc->start(), 0);  // now with the statistics timer
    vorn::Selector2* loop = m_svc->get_selector();
    EXPECT_FALSE(loop->is_empty());
    m_svc.reset();
    EXPECT_TRUE(loop->is_empty());
}

TEST_F(Service2Test, LogThatOpensUnderNeitherNameLeavesNoState) {
    fs::create_directory("svc.log");  // a folder: the fallback cannot open either
    Argv a{"svc", "--service", "--log", "nodir/x.log"};
    TestService svc(Service2::Options(a.argc(), a.argv()));
    EXPECT_EQ(Service2::get_exit_code(), EISDIR);
    EXPECT_EQ(svc.start(), 22);
    EXPECT_EQ(svc.app_name(), "");
}

// ---------------------------------------------------------------------------
// Running: bus subjects, statistics, signals, stop

TEST_F(Service2Test, TerminateMessageEndsTheLoopWithItsCodeAndStopAnswersTheSender) {
    TestService& svc = started();
    EXPECT_EQ(run_loop(svc,
                       [&] {
                           ASSERT_TRUE(wait_log("svc", "svc initialized successfully!!!"));
                           send("svc", "TERMINATE.NOW", "7");
                       }),
              7);
    EXPECT_EQ(svc.post_main_seen, std::make_pair(0, 7));
    EXPECT_EQ(svc.terminate_seen, std::vector<std::string>{"999999:peer|TERMINATE.NOW|7"});
    EXPECT_EQ(svc.stop(), 7);
    BusPeer::Message reply;
    ASSERT_TRUE(m_peer->receive(&reply, "%REPLY.ACK."));
    EXPECT_EQ(reply.subject, "%REPLY.ACK.TERMINATE.NOW");
    EXPECT_EQ(reply.body, "svc Cleanup finished... calling exit");
    EXPECT_EQ(reply.dest_pid, BusPeer::kPeerPid);
    EXPECT_EQ(Service2::get_exit_code(), 7);
    EXPECT_TRUE(wait_log("svc", "svc recvd a termination msg from 999999:peer"));
    EXPECT_TRUE(wait_log("svc", "Service2 has been shutdown"));
}

TEST_F(Service2Test, StatsSubjectsWriteClearAndSwitchModulesAndLogTheSender) {
    Argv a{"svc", "--service", "--stat", "stat/mine.stat"};
    TestService svc(Service2::Options(a.argc(), a.argv()));
    svc.keeps_stats = true;
    svc.set_stat_timer_interval(60);  // reports only on request here
    ASSERT_EQ(svc.start(), 0);
    EXPECT_EQ(
        run_loop(svc,
                 [&] {
                     ASSERT_TRUE(wait_log("svc", "initialized successfully!!!"));
                     send("svc", "STATS.WRITE", "");
                     BusPeer::Message nak;
                     ASSERT_TRUE(m_peer->receive(&nak, "%REPLY.NAK."));
                     EXPECT_EQ(nak.subject, "%REPLY.NAK.STATS.WRITE");
                     EXPECT_EQ(nak.body, "");
                     EXPECT_TRUE(qv_test::wait_until(
                         [] { return contains(read_file("stat/mine.stat"), "served 1"); }));
                     send("svc", "STATS.CLEAR", "");
                     EXPECT_TRUE(qv_test::wait_until([&] { return svc.clears.load() == 1; }));
                     send("svc", "STATS.DISABLE", "svc");
                     send("svc", "STATS.ENABLE", "");
                     send("svc", "STATS.DUMP", "");
                     send("svc", "STATS.BOGUS", "x");
                     EXPECT_TRUE(wait_log("svc", "Bad Stats Msg f:999999:peer s:STATS.BOGUS b:x"));
                     svc.exit(0);
                 }),
        0);
    EXPECT_EQ(svc.stop(), 0);
    const std::string log = log_of("svc");
    for (const char* line :
         {"req from:999999:peer to print stats", "req from:999999:peer to clear stats",
          "Disabling statistics for: svc", "Enabling statistics for: ALL", "Printing Modules"})
        EXPECT_TRUE(contains(log, line)) << line;
    for (const char* line : {"to enable stats", "to disable stats", "to dump stats modules"})
        EXPECT_FALSE(contains(log, line)) << line;
}

// The loop's timer takes its period in int milliseconds: a longer period
// is held at 2147483 s (INT_MAX ms), without overflow.
class Service2StatPeriodTest : public Service2Test, public testing::WithParamInterface<unsigned> {};

TEST_P(Service2StatPeriodTest, PeriodPastTheIntRangeIsHeldAtIntMaxMilliseconds) {
    Argv a{"svc", "--service"};
    TestService svc(Service2::Options(a.argc(), a.argv()));
    svc.set_stat_timer_interval(GetParam());
    ASSERT_EQ(svc.start(), 0);
    EXPECT_TRUE(wait_log("svc", "svc setting stat timer to 2147483\n"));
    EXPECT_EQ(svc.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(PastTheIntRange, Service2StatPeriodTest,
                         testing::Values(std::numeric_limits<unsigned>::max(), 2147484u));

TEST_F(Service2Test, StatisticsTimerReportsAndAServiceWithoutStatsLeavesAfterOne) {
    Argv a{"svc", "--service"};
    TestService svc(Service2::Options(a.argc(), a.argv()));
    svc.set_stat_timer_interval(1);
    ASSERT_EQ(svc.start(), 0);
    EXPECT_EQ(
        run_loop(svc,
                 [&] {
                     EXPECT_TRUE(wait_log("svc", "svc no stats, unsubscribing with StatsManager"));
                     svc.exit(0);
                 }),
        0);
    svc.stop();
    EXPECT_TRUE(contains(read_file("stat/svc.stat"), "Module: svc"));
    EXPECT_TRUE(contains(log_of("svc"), "svc setting stat timer to 1"));
}

// The loop's thread waited for vorn_global_lock_r in its bus dispatch and
// its statistics report while the thread holding the lock waited for a call
// on that loop (as a pool worker writes an answer through it): the call
// never ran. Here the loop is held busy until the lock is taken, with a
// CONFIG.REOPEN queued (bus) or past a report's time (report): the call runs
// while the lock is held, and the command or the report once it is free.
namespace {

void run_beside_the_held_lock(Service2& svc, bool bus, const std::function<bool()>& served,
                              const std::function<void(const std::string&)>& send_config) {
    vorn::Selector2* loop = svc.get_selector();
    static std::atomic<bool> s_held{false};
    static std::atomic<int> s_calls{0};
    loop->add_deferred_call(
        [](vorn::Selector2*, void*) { qv_test::wait_until([] { return s_held.load(); }, 5000); },
        nullptr);
    if (bus) send_config("CONFIG.REOPEN");
    {
        vorn::ScopedLock<pthread_mutex_t> guard(vorn::vorn_global_lock_r);
        s_held = true;
        // A report is due every second.
        if (!bus) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        loop->add_deferred_call([](vorn::Selector2*, void*) { ++s_calls; }, nullptr);
        EXPECT_TRUE(qv_test::wait_until([] { return s_calls.load() == 1; }, 5000));
    }
    EXPECT_TRUE(qv_test::wait_until(served));
    svc.exit(0);
}

}  // namespace

TEST_F(Service2Test, LoopDispatchesTheBusOnceTheGlobalLockIsFreeServingItsCallsMeanwhile) {
    TestService& svc = started();
    EXPECT_EQ(run_loop(svc,
                       [&] {
                           ASSERT_TRUE(wait_log("svc", "svc initialized successfully!!!"));
                           run_beside_the_held_lock(
                               svc, true,
                               [&] { return contains(log_of("svc"), "config file reopened"); },
                               [&](const std::string& subject) {
                                   send("svc", subject, "");
                                   BusPeer::Message nak;  // the reader has queued it
                                   EXPECT_TRUE(m_peer->receive(&nak, "%REPLY.NAK." + subject));
                               });
                       }),
              0);
    EXPECT_EQ(svc.stop(), 0);
}

TEST_F(Service2Test, LoopWritesTheReportOnceTheGlobalLockIsFreeServingItsCallsMeanwhile) {
    Argv a{"svc", "--service"};
    TestService svc(Service2::Options(a.argc(), a.argv()));
    svc.keeps_stats = true;
    svc.set_stat_timer_interval(1);
    ASSERT_EQ(svc.start(), 0);
    EXPECT_EQ(run_loop(svc,
                       [&] {
                           ASSERT_TRUE(wait_log("svc", "svc initialized successfully!!!"));
                           const int before = svc.reports.load();
                           run_beside_the_held_lock(
                               svc, false, [&] { return svc.reports.load() > before; }, nullptr);
                       }),
              0);
    EXPECT_EQ(svc.stop(), 0);
}

// A report owed while the lock was held, and a STATS.WRITE the reader
// queued meanwhile: once the lock is free the loop could dispatch the
// command before its retry wrote the owed report, which then went out
// second with an earlier time and a negative delta. Reports keep their order.
TEST_F(Service2Test, ReportOwedWhileTheLockWasHeldPrecedesALaterStatsWrite) {
    struct Reports : TestService {
        using TestService::TestService;
        void on_print_stats(std::ostream& os, vorn::sys_time_t now, int delta) override {
            std::lock_guard<std::mutex> guard(lock);
            seen.push_back({static_cast<long>(now), delta});
            at.push_back(std::chrono::steady_clock::now());
            os << "served\n";
        }
        size_t count() {
            std::lock_guard<std::mutex> guard(lock);
            return seen.size();
        }
        std::vector<std::pair<long, int>> seen;
        std::vector<std::chrono::steady_clock::time_point> at;
    };
    Argv a{"svc", "--service"};
    Reports svc(Service2::Options(a.argc(), a.argv()));
    svc.set_stat_timer_interval(2);
    ASSERT_EQ(svc.start(), 0);
    qv_test::HangGuard hang("owed report and STATS.WRITE", 30);
    EXPECT_EQ(
        run_loop(svc,
                 [&] {
                     ASSERT_TRUE(qv_test::wait_until([&] { return svc.count() >= 1; }, 5000));
                     std::chrono::steady_clock::time_point first;
                     {
                         std::lock_guard<std::mutex> guard(svc.lock);
                         first = svc.at[0];
                     }
                     // The next report falls due while the lock is held; the
                     // command comes more than a second after it.
                     std::this_thread::sleep_until(first + std::chrono::milliseconds(1500));
                     {
                         vorn::ScopedLock<pthread_mutex_t> guard(vorn::vorn_global_lock_r);
                         std::this_thread::sleep_until(first + std::chrono::milliseconds(3300));
                         send("svc", "STATS.WRITE", "");
                         std::this_thread::sleep_for(std::chrono::milliseconds(100));
                     }
                     EXPECT_TRUE(qv_test::wait_until([&] { return svc.count() >= 3; }));
                     svc.exit(0);
                 }),
        0);
    EXPECT_EQ(svc.stop(), 0);
    std::lock_guard<std::mutex> guard(svc.lock);
    ASSERT_GE(svc.seen.size(), 3u);
    for (size_t i = 1; i < svc.seen.size(); ++i) {
        EXPECT_LE(svc.seen[i - 1].first, svc.seen[i].first) << "report " << i;
        EXPECT_GE(svc.seen[i].second, 0) << "report " << i;
    }
}

TEST_F(Service2Test, StatisticsOffMeansNoFileNoTimerAndNoStatsSubject) {
    TestService& svc = started();
    EXPECT_EQ(run_loop(svc,
                       [&] {
                           ASSERT_TRUE(wait_log("svc", "initialized successfully!!!"));
                           send("svc", "STATS.WRITE", "");
                           BusPeer::Message nak;
                           ASSERT_TRUE(m_peer->receive(&nak, "%REPLY.NAK."));
                           EXPECT_EQ(nak.body, "ERROR: No subscriptions for this subject");
                           svc.exit(0);
                       }),
              0);
    svc.stop();
    EXPECT_TRUE(fs::is_empty("stat"));
    EXPECT_FALSE(fs::exists("svc.stat"));
}

TEST_F(Service2Test, StatisticsFileFallsBackToTheWorkingDirectory) {
    fs::remove("stat");
    Argv a{"svc", "--service"};
    TestService svc(Service2::Options(a.argc(), a.argv()));
    svc.set_stat_timer_interval(1);
    ASSERT_EQ(svc.start(), 0);
    EXPECT_EQ(Service2::get_exit_code(), 0);
    EXPECT_EQ(svc.stop(), 0);
    EXPECT_TRUE(fs::exists("svc.stat"));
}

TEST_F(Service2Test, ConfigReopenRebuildsTheConfigurationThenCallsTheHook) {
    m_dir.write("etc/svc.cfg", "A = \"1\"\n");
    Argv a{"svc", "--service", "--set", "B=2"};
    TestService svc(Service2::Options(a.argc(), a.argv()));
    svc.set_stat_timer_interval(0);
    ASSERT_EQ(svc.start(), 0);
    EXPECT_EQ(run_loop(svc,
                       [&] {
                           ASSERT_TRUE(wait_log("svc", "initialized successfully!!!"));
                           m_dir.write("etc/svc.cfg", "A = \"3\"\nB = \"file\"\n");
                           send("svc", "CONFIG.REOPEN", "");
                           EXPECT_TRUE(wait_log("svc", "config file reopened"));
                           send("svc", "CONFIG.OTHER", "b");
                           EXPECT_TRUE(
                               wait_log("svc", "Bad Config Msg f:999999:peer s:CONFIG.OTHER b:b"));
                           svc.exit(0);
                       }),
              0);
    svc.stop();
    EXPECT_EQ(svc.config_after_change, "3,2,pid");
    EXPECT_TRUE(contains(log_of("svc"), "req from:999999:peer to reopen config file"));
}

class Service2SignalTest : public Service2Test, public ::testing::WithParamInterface<int> {};

TEST_P(Service2SignalTest, EndsTheLoopWithZeroAndNoBusReply) {
    TestService& svc = started();
    Service2::set_exit_code(5);
    EXPECT_EQ(run_loop(svc,
                       [&] {
                           ASSERT_TRUE(wait_log("svc", "initialized successfully!!!"));
                           ::kill(::getpid(), GetParam());
                       }),
              0);
    EXPECT_EQ(svc.terminate_seen, std::vector<std::string>{"|TERMINATE.SIGNAL|"});
    svc.stop();
    EXPECT_EQ(Service2::get_exit_code(), 0);
    BusPeer::Message m;
    EXPECT_FALSE(m_peer->receive(&m, "%REPLY.ACK.", 200));
    EXPECT_TRUE(wait_log("svc", "svc recvd a termination signal: " + std::to_string(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(IntAndTerm, Service2SignalTest, ::testing::Values(SIGINT, SIGTERM));

// Set in a child this process forks: the logger's writer thread, which holds
// the records it was writing, is not in the child, so LeakSanitizer (which
// asks this hook at exit) would report them as leaked.
namespace {
std::atomic<bool> g_forked_child{false};
}  // namespace
extern "C" int __lsan_is_turned_off() { return g_forked_child.load() ? 1 : 0; }

// A live service, a frame of its signal handler inside the exit signal gate
// on one thread (held there), and fork() on another: the child has only the
// forking thread, so its exit must not wait for that frame (it spun for
// ever in the gate's wait). An alarm ends the child with status 7 after 10 s.
TEST_F(Service2Test, ChildForkedWhileAnotherThreadHandlesASignalExits) {
    Argv a{"svc", "--service", "--log", "stderr"};
    m_svc.reset(new TestService(Service2::Options(a.argc(), a.argv())));
    std::atomic<int> stage{0};
    std::thread handler([&] {
        if (!vorn::exit_signal_gate::enter()) return;
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        vorn::exit_signal_gate::leave();
    });
    if (!qv_test::wait_until([&] { return stage.load() == 1; }, 20000)) {
        stage = 2;
        handler.join();
        FAIL() << "the handler frame never entered the gate";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        g_forked_child = true;
        // No thread here (a child of a threaded process starts none under
        // ThreadSanitizer): the time limit is an alarm.
        ::signal(SIGALRM, [](int) { ::_exit(7); });
        ::alarm(10);
        std::exit(0);
    }
    int status = -1;
    EXPECT_EQ(child, ::waitpid(child, &status, 0));
    stage = 2;
    handler.join();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(Service2Test, ChildExitsAreReapedOnSigchld) {
    Argv a{"svc", "--service"};
    TestService svc(Service2::Options(a.argc(), a.argv()).handle_waitpid(true));
    svc.set_stat_timer_interval(0);
    ASSERT_EQ(svc.start(), 0);
    const pid_t exits = ::fork();
    if (exits == 0) ::_exit(3);
    const pid_t killed = ::fork();
    if (killed == 0) {
        ::pause();
        ::_exit(0);
    }
    ::kill(killed, SIGKILL);
    EXPECT_EQ(run_loop(svc,
                       [&] {
                           EXPECT_TRUE(qv_test::wait_until([&] {
                               std::lock_guard<std::mutex> guard(svc.lock);
                               return svc.children.size() == 2;
                           }));
                           svc.exit(0);
                       }),
              0);
    svc.stop();
    ASSERT_EQ(svc.children.size(), 2u);
    for (const TestService::Child& c : svc.children) {
        if (c.pid == exits) {
            EXPECT_EQ(c.code, 3);
        } else {
            EXPECT_EQ(c.pid, killed);
            EXPECT_EQ(c.code, -SIGKILL);
        }
        EXPECT_FALSE(c.core);
    }
}

TEST_F(Service2Test, TerminateAndExitFromAnotherThreadEndTheLoop) {
    TestService& svc = started();
    EXPECT_EQ(run_loop(svc,
                       [&] {
                           ASSERT_TRUE(wait_log("svc", "initialized successfully!!!"));
                           EXPECT_EQ(svc.terminate("RESTART", 5), 0);
                       }),
              5);
    EXPECT_EQ(svc.terminate_seen.size(), 1u);
    EXPECT_TRUE(contains(svc.terminate_seen.front(), "|TERMINATE.RESTART|5"));
    EXPECT_EQ(svc.stop(), 5);

    // Stopped: it may start and run again.
    ASSERT_EQ(svc.start(), 0);
    EXPECT_EQ(svc.start(), 22);
    EXPECT_EQ(Service2::get_exit_code(), 22);
    int code = -1;
    EXPECT_EQ(run_loop(
                  svc, [&] { svc.exit(4); }, &code),
              4);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(svc.stop(), 4);
    EXPECT_TRUE(wait_log("svc", "A Service2 can only be started once"));
}

TEST_F(Service2Test, PreMainFailureSkipsTheLoop) {
    TestService& svc = started();
    svc.pre_main_result = 9;
    EXPECT_EQ(svc.main_loop(nullptr), 9);
    EXPECT_EQ(svc.post_main_seen, std::make_pair(9, 0));
    EXPECT_EQ(Service2::get_exit_code(), 9);
    EXPECT_EQ(svc.stop(), 9);
    EXPECT_TRUE(wait_log("svc", "in pre_main() e:9"));
}

TEST_F(Service2Test, FailedInitializationIsReturnedRecordedAndLoggedAndTheLoopStillRuns) {
    class Failing : public TestService {
    public:
        using TestService::TestService;
        int _initialize() override { return 17; }
    };
    Argv a{"svc", "--service"};
    Failing svc(Service2::Options(a.argc(), a.argv()));
    svc.set_stat_timer_interval(0);
    EXPECT_EQ(svc.start(), 17);
    EXPECT_EQ(Service2::get_exit_code(), 17);
    // main_loop still runs its steps (pre_main, the loop, post_main), and a
    // SIGTERM ends it as usual.
    EXPECT_EQ(run_loop(svc,
                       [&] {
                           ASSERT_TRUE(qv_test::wait_until([&] { return svc.pre_mains == 1; }));
                           ::kill(::getpid(), SIGTERM);
                       }),
              0);
    EXPECT_EQ(svc.post_main_seen, std::make_pair(0, 0));
    EXPECT_EQ(svc.terminate_seen, std::vector<std::string>{"|TERMINATE.SIGNAL|"});
    EXPECT_EQ(Service2::get_exit_code(), 0);
    svc.stop();
    EXPECT_TRUE(wait_log("svc", "Service2 Initialization error: 17 verify failed {(err==0)}"));
}

// ---------------------------------------------------------------------------
// Exit statuses of whole programs. The log goes to standard error, the
// statistics are off and no folder is made: the child ends without unwinding.

namespace {

int run_program(const std::vector<std::string>& extra, void (*during)(Service2&)) {
    std::vector<std::string> args{"prog", "--service", "--log", "stderr"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> ptrs;
    for (std::string& s : args) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
    {
        Service2 svc(Service2::Options(static_cast<int>(args.size()), ptrs.data()));
        svc.set_stat_timer_interval(0);
        if (svc.start() == 0) {
            if (during != nullptr) during(svc);
            svc.main_loop(nullptr);
            svc.stop();
        }
    }
    return Service2::get_exit_code();
}

// exit(5) from a thread that does not own the service's running loop (the
// default Selector2, which main_loop runs on the main thread): a plain thread
// or a task of the loop's pool, while a 2 ms timer or a deferred call that
// re-adds itself keeps the loop busy.
bool g_exit_from_task = false;
bool g_loop_timer = false;

void exit_beside_the_service_loop(Service2& svc) {
    // The fault hangs for ever; a loaded machine's exit may take seconds.
    static qv_test::HangGuard* s_guard = new qv_test::HangGuard("exit beside the loop", 30);
    (void)s_guard;
    vorn::Selector2* loop = svc.get_selector();
    qv_test::start_exit_beside_the_owner(
        loop, g_loop_timer, g_exit_from_task ? loop->get_apc_scheduler() : nullptr, 5, nullptr);
}

void two_services(bool destroy_first) {
    Argv a{"prog", "--service", "--log", "stderr"};
    std::unique_ptr<Service2> first(new Service2(Service2::Options(a.argc(), a.argv())));
    if (destroy_first) {
        first.reset();
        if (Service2::get_default() != nullptr) std::exit(99);
    }
    Service2 second(Service2::Options(a.argc(), a.argv()));
}

// A service alive at exit (never started), then SIGTERM over and over from
// the moment the exit clean-up closes the default loop: the handler stays
// installed but no longer reaches the loop, which the clean-up freed (the
// exit hung, or AddressSanitizer saw the handler read the freed loop).
void signals_after_the_exit_clean_up() {
    // A handler that reaches the freed loop may also leave the exit hanging
    // (for ever; a loaded machine's exit may take seconds).
    static qv_test::HangGuard* s_guard = new qv_test::HangGuard("exit with signals", 30);
    (void)s_guard;
    Argv a{"prog", "--service", "--log", "stderr"};
    static Service2* s_alive_at_exit = new Service2(Service2::Options(a.argc(), a.argv()));
    (void)s_alive_at_exit;
    static std::atomic<bool> s_closed{false};
    vorn::Selector2::get_default()->at_destruct(
        [](void*) {
            s_closed.store(true);
            if (::write(2, "loop closed\n", 12) < 0) std::abort();
        },
        nullptr);
    std::thread([] {
        while (!s_closed.load()) std::this_thread::yield();
        for (;;) ::pthread_kill(::pthread_self(), SIGTERM);
    }).detach();
    // The clean-up waits for handlers inside the gate: the exiting thread may
    // hold vorn_global_lock_r, which no handler needs.
    pthread_mutex_lock(&vorn::vorn_global_lock_r);
    std::exit(0);
}

}  // namespace

// Each program runs in a child process of its own (with its own bus port);
// this process builds no service.
TEST(Service2ExitTest, StatusesOfWholePrograms) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(vorn::PostOffice::set_listen_address(qv_test::kBusGroup, qv_test::free_udp_port()),
              0);
    using ::testing::HasSubstr;
    struct Case {
        const char* what;
        std::function<void()> program;
        int status;
        ::testing::Matcher<const std::string&> stderr_text;
    } cases[] = {
        {"the TERMINATE code",
         [] { std::exit(run_program({}, [](Service2& s) { s.terminate("X", 2); })); }, 2,
         HasSubstr("prog exiting err:0 rtn:2")},
        {"SIGTERM", [] { std::exit(run_program({}, [](Service2&) { ::raise(SIGTERM); })); }, 0,
         HasSubstr("prog recvd a termination signal: 15")},
        {"usage", [] { run_program({"-?"}, nullptr); }, 3,
         HasSubstr("\n    Usage: prog [options]\n\n    -?/--help                Prints this "
                   "usage\n    --appname  [name]        App name\n")},
        // The PANIC line is written at once, the ERROR lines by the writer
        // thread before the process ends: their order is not fixed.
        {"bad overrides",
         [] {
             run_program({"--set", "a=1=2", "--set", "ok=1", "--set", "=1"}, nullptr);
         },
         1,
         ::testing::AllOf(
             HasSubstr("ERROR: Unable to parse --set <KEY>=<VALUE>. Got: --set a=1=2\n"),
             HasSubstr("Config override: \"ok\" = \"1\""), HasSubstr("Got: --set =1\n"),
             HasSubstr("Unable to process command line parameters"))},
        {"a second service", [] { two_services(false); }, 1,
         HasSubstr("Only one Service is allowed per process")},
        {"a service after the first was destroyed", [] { two_services(true); }, 1,
         HasSubstr("PO: set_name e:-1")},
        {"signals after the exit clean-up", [] { signals_after_the_exit_clean_up(); }, 0,
         HasSubstr("loop closed\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(c.program(), ::testing::ExitedWithCode(c.status), c.stderr_text);
    }
}

// The loop's exit clean-up made the exiting thread the loop's owner while
// the main thread still ran it: the main thread's next pass aborted (PANIC
// "Don't call Selector::dispatch() from multiple threads!").
TEST(Service2ExitTest, ExitBesideTheRunningLoopEndsWithItsStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(vorn::PostOffice::set_listen_address(qv_test::kBusGroup, qv_test::free_udp_port()),
              0);
    for (bool from_task : {false, true})
        for (bool timer : {true, false}) {
            SCOPED_TRACE(std::string(from_task ? "a pool task" : "another thread") +
                         (timer ? ", timer" : ", re-added deferred call"));
            g_exit_from_task = from_task;
            g_loop_timer = timer;
            EXPECT_EXIT(std::exit(run_program({}, &exit_beside_the_service_loop)),
                        ::testing::ExitedWithCode(5), "prog initialized successfully!!!");
        }
}

// The child hook takes the system layer's process id type, which is the
// platform's own: overrides written with pid_t (as TestService's) still
// override it, and sys_getpid gives the same type.
TEST(vorn_Service2ChildHook, TakesTheSystemProcessIdType) {
    static_assert(std::is_same<decltype(&vorn::Service2::on_child_exit),
                               void (vorn::Service2::*)(vorn::sys_pid_t, int, bool)>::value,
                  "on_child_exit(sys_pid_t, int, bool)");
    static_assert(std::is_same<vorn::sys_pid_t, pid_t>::value, "sys_pid_t is pid_t");
    static_assert(std::is_same<decltype(vorn::sys_getpid()), vorn::sys_pid_t>::value,
                  "sys_getpid gives sys_pid_t");
    EXPECT_EQ(vorn::sys_getpid(), ::getpid());
}
