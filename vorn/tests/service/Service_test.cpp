// The first-generation service skeleton: command-line start and naming, one
// service per process, the log's fallback, the configuration files, start
// and stop, the bus subjects (STATS, CONFIG, TERMINATE) from a peer on this
// case's own bus port, the statistics timer, SIGINT and SIGTERM, and
// destruction of a started service. Every case runs in a process of its own
// (one service per process); the refusals and signals end the process and
// run as death tests. Each case works in a fresh temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_bus_test_util.h"
#include "qv_test_util.h"
#include "service_test_util.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/config/vorn_ArgumentParser.h"
#include "vorn/config/vorn_ConfigFile.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/proc/vorn_StatsManager.h"
#include "vorn/service/vorn_Service.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

using qv_test::BusPeer;
using qv_test::read_file;
using vorn::Service;

// An argument vector that outlives the service using it.
class Argv {
public:
    explicit Argv(std::vector<std::string> args) : m_args(std::move(args)) {
        for (std::string& a : m_args) m_ptrs.push_back(&a[0]);
        m_ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_args.size()); }
    char** argv() { return m_ptrs.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_ptrs;
};

// The last statistics report in `name`: the file is rewritten from its start,
// so what follows the end marker is left from longer reports.
std::string report(const std::string& name) {
    const std::string text = read_file(name);
    return text.substr(0, text.find("Anything after this line is junk"));
}

std::string my_pid() { return std::to_string(::getpid()); }

// A service whose hooks record what reached them and answer as told.
class Probe : public Service {
public:
    Probe(const std::string& name, Argv& argv, bool allow = true, vorn::Selector* loop = nullptr)
        : Service(name, argv.argc(), argv.argv(), allow, loop) {}

    int initialize() override { return init_result; }
    int _initialize() override { return service_init_result; }
    int pre_main() override { return pre_main_result; }
    void on_config_change() override { ++config_changes; }
    void on_clear_stats(vorn::sys_time_t) override { ++clears; }

    int init_result = 0;
    int service_init_result = 0;
    int pre_main_result = 0;
    std::atomic<int> config_changes{0};
    std::atomic<int> clears{0};
};

// A service with statistics of its own.
class Ticker : public Probe {
public:
    using Probe::Probe;
    void on_print_stats(std::ostream& os, vorn::sys_time_t, int) override {
        os << "ticks " << ++ticks << "\n";
    }
    std::atomic<int> ticks{0};
};

class ServiceTest : public testing::Test {
protected:
    void SetUp() override {
        m_old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
        std::filesystem::create_directory("log");
        std::filesystem::create_directory("stat");
        m_port = qv_test::free_udp_port();
        ASSERT_EQ(vorn::PostOffice::set_listen_address(qv_test::kBusGroup, m_port), 0);
        m_peer.reset(new BusPeer(m_port));
    }
    void TearDown() override { std::filesystem::current_path(m_old_cwd); }

    // Waits for `text` in the log file.
    static bool log_has(const std::string& text, const std::string& log = "log/svc.log") {
        return qv_test::wait_until([&] { return read_file(log).find(text) != std::string::npos; });
    }
    void send(const std::string& subject, const std::string& body) {
        m_peer->send(BusPeer::make(my_pid(), "*", subject, body));
    }
    // Queues `subject` after what was sent before and runs the loop until
    // the service ends it: every earlier message has been handled then.
    int run_until_terminate(Service& svc, const std::string& body = "0") {
        send("TERMINATE.NOW", body);
        return svc.main_loop(nullptr);
    }

    qv_test::TempDir m_dir;
    std::filesystem::path m_old_cwd;
    unsigned short m_port = 0;
    std::unique_ptr<BusPeer> m_peer;
};

// Each death statement builds its services inside the child, so the parent
// has no thread of its own at the fork and the default ("fast") style is
// safe; it spares a sanitized re-execution per child.
using ServiceDeathTest = ServiceTest;

TEST_F(ServiceDeathTest, CommandLineStartAndApplicationName) {
    struct Case {
        bool allow;
        std::vector<std::string> args;
        int status;
        const char* out;  // stderr of the process
    };
    const char* refused =
        "Please don't start /opt/bin/pricer from the command line. You may smash logfiles!";
    const Case cases[] = {
        {false, {"pricer"}, 2, refused},
        {false, {"pricer", "--Service"}, 2, refused},
        {false, {"pricer", "--service"}, 0, "name=pricer\n"},
        {false, {"pricer", "--Service", "feedA"}, 0, "name=feedA\n"},
        {true, {"pricer"}, 0, "name=pricer\n"},
        {true, {"pricer", "--Service", "feedB", "--service"}, 0, "name=feedB\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        EXPECT_EXIT(
            {
                Argv argv(c.args);
                Service svc("/opt/bin/pricer", argv.argc(), argv.argv(), c.allow, nullptr);
                std::fprintf(stderr, "name=%s\n", svc.app_name().c_str());
                std::_Exit(0);
            },
            testing::ExitedWithCode(c.status), c.out);
    }
}

TEST_F(ServiceDeathTest, SecondServiceOrNoLogEndsTheProcessWithStatusOne) {
    const char* refusal =
        "Only one Service is allowed per process.*Tried to create more than one Service";
    Argv argv({"svc", "--log", "stderr"});
    EXPECT_EXIT(
        {
            Service first("svc", argv.argc(), argv.argv(), true, nullptr);
            Service second("svc", argv.argc(), argv.argv(), true, nullptr);
        },
        testing::ExitedWithCode(1), refusal);
    // The destroyed service is no longer the default, yet a new one is refused.
    EXPECT_EXIT(
        {
            std::unique_ptr<Service> first(
                new Service("svc", argv.argc(), argv.argv(), true, nullptr));
            if (Service::get_default() != first.get()) std::_Exit(7);
            first.reset();
            if (Service::get_default() != nullptr) std::_Exit(8);
            Service second("svc", argv.argc(), argv.argv(), true, nullptr);
        },
        testing::ExitedWithCode(1), refusal);

    std::filesystem::remove("log");
    std::filesystem::create_directory("svc.log");  // not a file: cannot be opened
    EXPECT_EXIT(
        {
            Argv plain({"svc"});
            Service svc("svc", plain.argc(), plain.argv(), true, nullptr);
        },
        testing::ExitedWithCode(1), "opening log/svc.log e:21");
}

// Without a log/ folder the log goes to the working directory.
TEST_F(ServiceTest, WithoutConfigFilesOnlyTheBuiltInParametersExist) {
    std::filesystem::remove("log");
    Argv argv({"svc"});
    Service svc("svc", argv.argc(), argv.argv(), true, nullptr);
    const vorn::ConfigFile& config = svc.get_config();
    std::vector<std::string> keys(config.keys_begin(), config.keys_end());
    EXPECT_EQ(keys, (std::vector<std::string>{"PROCESS::PID", "SYSTEM::HOSTNAME"}));
    EXPECT_EQ(config.get<std::string>("PROCESS::PID", ""), my_pid());
    std::string host = vorn::sys_gethostname();
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(config.get<std::string>("SYSTEM::HOSTNAME", ""), host);
    EXPECT_TRUE(svc.config_exists());
    EXPECT_TRUE(log_has("Error reading config file: etc/svc.cfg e:2", "svc.log"));
    EXPECT_TRUE(log_has("Error reading config file: cfg/svc.cfg e:2", "svc.log"));
    EXPECT_TRUE(log_has("Empty config file. Config filenames: [ {etc/svc.cfg}, {cfg/svc.cfg} ]",
                        "svc.log"));
}

// The default pair: the file under cfg/ wins; built-in names set by a file
// keep their value; references expand; secrets never reach the log.
TEST_F(ServiceTest, DefaultConfigFilesAndSecretsMaskedInTheLog) {
    m_dir.write("etc/svc.cfg",
                "A = \"etc\"\nB = \"only-etc\"\nSYSTEM::HOSTNAME = \"MyHost\"\n"
                "USERS = \"(alice|pw-file)\"\n");
    m_dir.write("cfg/svc.cfg", "A = \"cfg\"\nC = \"run-%PROCESS::PID%\"\n");
    Argv argv({"svc", "--set", "USERS=(bob|pw-cmd)"});
    Service svc("svc", argv.argc(), argv.argv(), true, nullptr);
    const vorn::ConfigFile& config = svc.get_config();
    EXPECT_EQ(config.get<std::string>("A", ""), "cfg");
    EXPECT_EQ(config.get<std::string>("B", ""), "only-etc");
    EXPECT_EQ(config.get<std::string>("SYSTEM::HOSTNAME", ""), "MyHost");
    EXPECT_EQ(config.get<std::string>("C", ""), "run-" + my_pid());
    EXPECT_TRUE(log_has("Successfully read config file: cfg/svc.cfg"));
    EXPECT_TRUE(log_has("Config file:\n"));
    EXPECT_TRUE(log_has("(alice|***)"));
    EXPECT_TRUE(log_has("USERS=(bob|***)"));
    const std::string log = read_file("log/svc.log");
    EXPECT_EQ(log.find("pw-file"), std::string::npos);
    EXPECT_EQ(log.find("pw-cmd"), std::string::npos);
}

TEST_F(ServiceTest, StartOnceStopAndStartAgain) {
    Argv argv({"svc"});
    Probe svc("svc", argv);
    ASSERT_EQ(svc.start(), 0);
    EXPECT_TRUE(std::filesystem::exists("stat/svc.stat"));
    EXPECT_TRUE(log_has("svc start, setting stat timer to 30"));
    EXPECT_TRUE(log_has("svc initialized successfully!!!"));
    EXPECT_EQ(svc.start(), 22);
    EXPECT_TRUE(log_has("A Service can only be started once"));

    // A failing pre_main does not run the loop and leaves the result alone.
    svc.pre_main_result = 7;
    EXPECT_EQ(svc.main_loop(nullptr), 7);
    EXPECT_TRUE(log_has("in pre_main() e:7"));
    EXPECT_EQ(svc.stop(), 0);
    EXPECT_TRUE(log_has("Service has been shutdown"));

    svc.init_result = 5;
    EXPECT_EQ(svc.start(), 5);
    EXPECT_TRUE(log_has("Application Initialization error: 5"));
    svc.stop();
    svc.init_result = 0;
    svc.service_init_result = 6;
    EXPECT_EQ(svc.start(), 6);
    EXPECT_TRUE(log_has("Service Initialization error: 6 verify failed {(err==0)}"));
    svc.stop();
    svc.service_init_result = 0;
    EXPECT_EQ(svc.start(), 0);
    EXPECT_EQ(svc.stop(), 0);
}

TEST_F(ServiceTest, TerminateEndsTheLoopWithTheBodysCode) {
    Argv argv({"svc"});
    Probe svc("svc", argv);
    ASSERT_EQ(svc.start(), 0);

    // From this process: the post comes back through the bus.
    EXPECT_EQ(svc.terminate("NOW", 5), 0);
    int code = -1;
    EXPECT_EQ(svc.main_loop(&code), 5);
    EXPECT_EQ(code, 5);

    const struct {
        const char* subject;
        const char* body;
        int code;
    } cases[] = {
        {"TERMINATE.NOW", "3", 3},  {"TERMINATE.NOW", "7 more", 7}, {"TERMINATE.NOW", "12ab", 12},
        {"TERMINATE", "4", 4},      {"TERMINATE.NOW", "abc", 0},    {"TERMINATE.NOW", "", 0},
        {"TERMINATE.NOW", "-5", 0}, {"TERMINATE.A.B", "9", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.subject) + " " + c.body);
        send(c.subject, c.body);
        EXPECT_EQ(svc.main_loop(nullptr), c.code);
    }
    EXPECT_TRUE(log_has("svc recvd a termination msg from 999999:peer"));
    EXPECT_TRUE(log_has("svc exiting err:0 rtn:9"));

    // stop answers the last sender.
    EXPECT_EQ(svc.stop(), 9);
    BusPeer::Message reply;
    ASSERT_TRUE(m_peer->receive(&reply, "%REPLY.ACK."));
    EXPECT_EQ(reply.subject, "%REPLY.ACK.TERMINATE.A.B");
    EXPECT_EQ(reply.dest_pid, BusPeer::kPeerPid);
    EXPECT_EQ(reply.body, "svc Cleanup finished... calling exit");
}

TEST_F(ServiceTest, StatsAndConfigSubjectsRunOnTheLoop) {
    m_dir.write("a.cfg", "X = \"a\"\nY = \"a\"\n");
    m_dir.write("b.cfg", "X = \"b\"\n");
    Argv argv({"svc", "--config", "a.cfg", "--config", "b.cfg", "--config"});
    Probe svc("svc", argv);
    EXPECT_EQ(svc.get_config().get<std::string>("X", ""), "b");
    EXPECT_EQ(svc.get_config().get<std::string>("Y", ""), "a");
    ASSERT_EQ(svc.start(), 0);
    // A second module keeps the reports coming once the service has left.
    unsigned int other_id = 0;
    ASSERT_EQ(vorn::StatsManager::subscribe(
                  "other", [](unsigned int, std::ostream&, long, int, void*) {},
                  [](unsigned int, long, void*) {}, nullptr, &other_id, true),
              0);

    // The first report holds this service, which then leaves the report.
    send("STATS.WRITE", "");
    send("STATS.ENABLE", "");
    send("STATS.CLEAR", "");
    send("STATS.FOO", "x");
    send("CONFIG.BAD", "y");
    EXPECT_EQ(run_until_terminate(svc), 0);
    EXPECT_NE(report("stat/svc.stat").find("Module: svc"), std::string::npos);
    EXPECT_TRUE(log_has("req from:999999:peer to print stats"));
    EXPECT_TRUE(log_has("svc no stats, unsubscribing with StatsManager"));
    EXPECT_TRUE(log_has("Enabling statistics for: ALL"));
    EXPECT_FALSE(log_has("to enable stats"));
    EXPECT_TRUE(log_has("req from:999999:peer to clear stats"));
    EXPECT_TRUE(log_has("Bad Stats Msg f:999999:peer s:STATS.FOO b:x"));
    EXPECT_TRUE(log_has("Bad Config Msg f:999999:peer s:CONFIG.BAD b:y"));
    EXPECT_EQ(svc.config_changes, 0);

    m_dir.write("b.cfg", "X = \"b2\"\nZ = \"new\"\n");
    send("STATS.WRITE", "");
    send("CONFIG.REOPEN", "");
    EXPECT_EQ(run_until_terminate(svc), 0);
    EXPECT_EQ(report("stat/svc.stat").find("Module: svc"), std::string::npos);
    EXPECT_NE(report("stat/svc.stat").find("Module: other"), std::string::npos);
    EXPECT_EQ(svc.get_config().get<std::string>("X", ""), "b2");
    EXPECT_EQ(svc.get_config().get<std::string>("Z", ""), "new");
    EXPECT_TRUE(svc.get_config().exists("PROCESS::PID"));
    EXPECT_EQ(svc.config_changes, 1);
    EXPECT_TRUE(log_has("req from:999999:peer to reopen config file"));
    EXPECT_TRUE(log_has("config file reopened"));
    svc.stop();
    vorn::StatsManager::unsubscribe(other_id);
}

// The loop's timer takes its period in int milliseconds: a longer period
// is held at 2147483 s (INT_MAX ms), without overflow.
class ServiceStatPeriodTest : public ServiceTest, public testing::WithParamInterface<unsigned> {};

TEST_P(ServiceStatPeriodTest, PeriodPastTheIntRangeIsHeldAtIntMaxMilliseconds) {
    Argv argv({"svc"});
    Probe svc("svc", argv);
    svc.set_stat_timer_interval(GetParam());
    ASSERT_EQ(svc.start(), 0);
    EXPECT_TRUE(log_has("svc start, setting stat timer to 2147483\n"));
    EXPECT_EQ(svc.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(PastTheIntRange, ServiceStatPeriodTest,
                         testing::Values(std::numeric_limits<unsigned>::max(), 2147484u));

// A one-second timer writes the report with the service's own section; the
// loop is ended from another thread through the bus.
TEST_F(ServiceTest, StatisticsTimerWritesTheReport) {
    Argv argv({"ticker", "--stat", "ticker-stats.txt"});
    Ticker svc("ticker", argv);
    svc.set_stat_timer_interval(1);
    ASSERT_EQ(svc.start(), 0);
    send("STATS.CLEAR", "");
    std::thread driver([&] {
        EXPECT_TRUE(qv_test::wait_until([] {
            const std::string last = report("ticker-stats.txt");
            return last.find("Module: ticker") != std::string::npos &&
                   last.find("ticks 1\n") != std::string::npos;
        }));
        EXPECT_EQ(svc.terminate("DONE", 3), 0);
    });
    EXPECT_EQ(svc.main_loop(nullptr), 3);
    driver.join();
    EXPECT_EQ(svc.clears, 1);
    EXPECT_TRUE(log_has("ticker start, setting stat timer to 1", "log/ticker.log"));
    svc.stop();
}

// On a loop that does not lock, the loop's thread waited for
// vorn_global_lock_r in its bus dispatch while the thread holding the lock
// waited for a call on that loop: the call never ran. Here the loop is held
// busy until a CONFIG.REOPEN is queued and the lock taken: the call runs
// while the lock is held, the command once it is free.
TEST_F(ServiceTest, LoopThatDoesNotLockServesItsCallsWhileTheGlobalLockIsHeld) {
    vorn::Selector loop(false);
    Argv argv({"svc"});
    Probe svc("svc", argv, true, &loop);
    ASSERT_EQ(svc.start(), 0);
    static std::atomic<int> s_stage{0};  // 1: the loop is held busy, 2: the lock is held
    static std::atomic<int> s_calls{0};
    std::thread driver([&] {
        loop.add_deferred_call(
            [](vorn::Selector*, void*) {
                s_stage = 1;
                qv_test::wait_until([] { return s_stage.load() == 2; }, 5000);
            },
            nullptr);
        ASSERT_TRUE(qv_test::wait_until([] { return s_stage.load() == 1; }));
        send("CONFIG.REOPEN", "");
        BusPeer::Message nak;  // the reader has queued it
        EXPECT_TRUE(m_peer->receive(&nak, "%REPLY.NAK.CONFIG.REOPEN"));
        {
            vorn::ScopedLock<pthread_mutex_t> guard(vorn::vorn_global_lock_r);
            s_stage = 2;
            loop.add_deferred_call([](vorn::Selector*, void*) { ++s_calls; }, nullptr);
            EXPECT_TRUE(qv_test::wait_until([] { return s_calls.load() == 1; }, 5000));
        }
        EXPECT_TRUE(qv_test::wait_until([&] { return svc.config_changes.load() == 1; }));
        EXPECT_EQ(svc.terminate("DONE", 3), 0);
    });
    EXPECT_EQ(svc.main_loop(nullptr), 3);
    driver.join();
    svc.stop();
}

TEST_F(ServiceTest, DestroyingAStartedServiceUntiesItFromTheLoop) {
    Argv argv({"svc"});
    std::unique_ptr<Probe> svc(new Probe("svc", argv));
    vorn::Selector& loop = svc->get_selector();
    ASSERT_EQ(svc->start(), 0);
    EXPECT_FALSE(loop.is_empty());
    EXPECT_EQ(Service::get_default(), svc.get());
    svc.reset();
    EXPECT_TRUE(loop.is_empty());
    EXPECT_EQ(Service::get_default(), nullptr);
}

TEST_F(ServiceDeathTest, InterruptAndTerminateEndTheProcessAtOnce) {
    const struct {
        int sig;
        const char* out;
    } cases[] = {{SIGINT, "^got a signal 2\n$"}, {SIGTERM, "^got a signal 15\n$"}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                Argv argv({"svc"});
                Service svc("svc", argv.argc(), argv.argv(), true, nullptr);
                ::raise(SIGHUP);  // ignored, like SIGPIPE
                ::raise(SIGPIPE);
                ::raise(c.sig);
                std::_Exit(9);
            },
            testing::ExitedWithCode(0), c.out);
    }
}

}  // namespace
