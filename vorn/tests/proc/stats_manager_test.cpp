// The statistics manager: the report's exact layout, ids and their reuse,
// enabling by name, callbacks that unsubscribe modules during a walk
// (including the last one, which tears the registry down), the statistics
// file and its failures. Every case runs in a process of its own, so each
// starts without a registry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/proc/vorn_StatsManager.h"

namespace {

using vorn::StatsManager;

const std::string kRule = "----------------------------------------\n";
const std::string kMarker = "   ----- Anything after this line is junk!! ----- \n";

// "MM/DD/YY hh:mm:ss" in local time.
std::string date_text(long t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    localtime_r(&tt, &tmv);
    char buf[32];
    strftime(buf, sizeof buf, "%m/%d/%y %H:%M:%S", &tmv);
    return buf;
}

std::string header(const std::string& app, long now, int delta, pid_t pid = ::getpid()) {
    return app + ":" + std::to_string(pid) + " Statistics - " + date_text(now) +
           "[Delta:" + std::to_string(delta) + "]\n" + kRule;
}

// What each callback saw, and what it writes: "<name> line\n".
struct Module {
    std::string name;
    unsigned int sid = 99;
    int prints = 0;
    int clears = 0;
    long last_now = 0;
    int last_delta = -1;
    // Optional action run inside the print callback (after the line).
    void (*on_print)(Module*) = nullptr;
    Module* other = nullptr;
};

void print_cb(unsigned int sid, std::ostream& out, long now, int delta, void* closure) {
    Module* m = static_cast<Module*>(closure);
    EXPECT_EQ(sid, m->sid);
    ++m->prints;
    m->last_now = now;
    m->last_delta = delta;
    out << m->name << " line\n";
    if (m->on_print != nullptr) m->on_print(m);
}

void clear_cb(unsigned int sid, long now, void* closure) {
    Module* m = static_cast<Module*>(closure);
    EXPECT_EQ(sid, m->sid);
    ++m->clears;
    m->last_now = now;
}

void add(Module* m, bool enabled = true) {
    ASSERT_EQ(StatsManager::subscribe(m->name, print_cb, clear_cb, m, &m->sid, enabled), 0);
}

void add_all(std::initializer_list<Module*> modules) {
    for (Module* m : modules) add(m);
}

TEST(vorn_StatsManager, ReportLayoutAndDelta) {
    Module alpha{"alpha"}, beta{"beta"};
    add(&alpha, false);
    add(&beta, false);
    StatsManager::set_application_name("svc");
    const long t0 = 1700000000;

    // All disabled: nothing is written, but the period restarts at t0.
    std::ostringstream quiet;
    EXPECT_EQ(StatsManager::print_stats(t0, quiet), 0);
    EXPECT_EQ(quiet.str(), "");

    EXPECT_EQ(StatsManager::enable("ALL"), 0);
    std::ostringstream out;
    EXPECT_EQ(StatsManager::print_stats(t0 + 60, out), 0);
    EXPECT_EQ(out.str(), header("svc", t0 + 60, 60) + "Module: alpha\nalpha line\n" + kRule +
                             "Module: beta\nbeta line\n" + kRule + kMarker);
    EXPECT_EQ(alpha.last_now, t0 + 60);
    EXPECT_EQ(alpha.last_delta, 60);
    EXPECT_EQ(beta.last_delta, 60);

    // Disabled modules are neither printed nor cleared.
    EXPECT_EQ(StatsManager::disable("alpha"), 0);
    std::ostringstream next;
    StatsManager::print_stats(t0 + 90, next);
    EXPECT_EQ(next.str(),
              header("svc", t0 + 90, 30) + "Module: beta\nbeta line\n" + kRule + kMarker);
    const long before = ::time(nullptr);
    EXPECT_EQ(StatsManager::clear_stats(), 0);
    EXPECT_EQ(alpha.clears, 0);
    EXPECT_EQ(beta.clears, 1);
    EXPECT_GE(beta.last_now, before);
}

TEST(vorn_StatsManager, IdsAreReusedLastReleasedFirst) {
    Module m[5] = {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}};
    for (int i = 0; i < 3; ++i) add(&m[i]);
    EXPECT_EQ(m[0].sid, 0u);
    EXPECT_EQ(m[1].sid, 1u);
    EXPECT_EQ(m[2].sid, 2u);
    EXPECT_EQ(StatsManager::unsubscribe(1), 0);
    EXPECT_EQ(StatsManager::unsubscribe(0), 0);
    add(&m[3]);
    add(&m[4]);
    EXPECT_EQ(m[3].sid, 0u);
    EXPECT_EQ(m[4].sid, 1u);

    EXPECT_EQ(StatsManager::unsubscribe(3), 22);  // never given
    EXPECT_EQ(StatsManager::unsubscribe(2), 0);
    EXPECT_EQ(StatsManager::unsubscribe(2), 22);  // already free
}

TEST(vorn_StatsManager, EnableAndDisableByName) {
    EXPECT_EQ(StatsManager::enable("ALL"), -1);  // no modules at all
    Module a1{"dup"}, a2{"dup"}, b{"other"};
    add(&a1);
    add(&a2);
    add(&b);
    EXPECT_EQ(StatsManager::disable("dup"), 0);   // every module of that name
    EXPECT_EQ(StatsManager::disable("Dup"), -1);  // exact match only
    EXPECT_EQ(StatsManager::enable("missing"), -1);
    std::ostringstream out;
    StatsManager::print_stats(1000, out);
    EXPECT_EQ(a1.prints + a2.prints, 0);
    EXPECT_EQ(b.prints, 1);

    qv_test::LogCapture log;
    StatsManager::print_modules_to_log();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Stats Module:dup Enabled: 0",
                                                     "Stats Module:dup Enabled: 0",
                                                     "Stats Module:other Enabled: 1"}));
}

void unsubscribe_other(Module* m) { StatsManager::unsubscribe(m->other->sid); }
void unsubscribe_self(Module* m) { StatsManager::unsubscribe(m->sid); }

TEST(vorn_StatsManager, CallbackRemovesFollowingModule) {
    Module a{"a"}, b{"b"}, c{"c"};
    add_all({&a, &b, &c});
    a.on_print = unsubscribe_other;
    a.other = &b;
    StatsManager::set_application_name("svc");
    std::ostringstream out;
    StatsManager::print_stats(2000, out);
    EXPECT_EQ(b.prints, 0);
    EXPECT_EQ(out.str().find("Module: b"), std::string::npos);
    EXPECT_NE(
        out.str().find("Module: a\na line\n" + kRule + "Module: c\nc line\n" + kRule + kMarker),
        std::string::npos);
}

TEST(vorn_StatsManager, RemovingTheLastModuleDuringWalksTearsDownAfterwards) {
    // Print walk: the only module removes itself; the walk still ends with the
    // rule and the marker, and the registry starts afresh afterwards.
    Module only{"only"};
    add(&only);
    only.on_print = unsubscribe_self;
    StatsManager::set_application_name("svc");
    std::ostringstream out;
    StatsManager::print_stats(3000, out);
    const std::string tail = "Module: only\nonly line\n" + kRule + kMarker;
    EXPECT_EQ(out.str().compare(0, 4, "svc:"), 0) << out.str();
    ASSERT_GT(out.str().size(), tail.size());
    EXPECT_EQ(out.str().substr(out.str().size() - tail.size()), tail);

    // Fresh registry: default name "?<pid>unknown<time>?", ids from 0 again.
    Module again{"again"};
    const long before = ::time(nullptr);
    add(&again);
    EXPECT_EQ(again.sid, 0u);
    std::ostringstream fresh;
    const long now = before + 10;
    StatsManager::print_stats(now, fresh);
    const std::string prefix = "?" + std::to_string(::getpid()) + "unknown";
    ASSERT_EQ(fresh.str().compare(0, prefix.size(), prefix), 0) << fresh.str();
    const std::string::size_type q = fresh.str().find('?', prefix.size());
    ASSERT_NE(q, std::string::npos);
    const long created = std::stol(fresh.str().substr(prefix.size(), q - prefix.size()));
    EXPECT_GE(created, before);
    EXPECT_EQ(fresh.str().substr(q + 1, std::string(":").size()), ":");

    // Clear walk: the module removes itself from its clear callback.
    static Module* self_clear = nullptr;
    self_clear = &again;
    ASSERT_EQ(StatsManager::unsubscribe(again.sid), 0);
    ASSERT_EQ(
        StatsManager::subscribe(
            "again", print_cb,
            [](unsigned int sid, long, void*) { EXPECT_EQ(StatsManager::unsubscribe(sid), 0); },
            self_clear, &again.sid, true),
        0);
    EXPECT_EQ(StatsManager::clear_stats(), 0);
    EXPECT_EQ(StatsManager::unsubscribe(again.sid), 22);
}

void nested_report(Module* m) {
    m->on_print = nullptr;  // the inner report prints this module again
    std::ostringstream inner;
    StatsManager::print_stats(m->last_now, inner);
    StatsManager::unsubscribe(m->other->sid);
}

TEST(vorn_StatsManager, NestedReportFromCallbackKeepsOuterWalk) {
    Module a{"a"}, b{"b"}, c{"c"};
    add_all({&a, &b, &c});
    // While a prints, an inner report walks all modules and then b goes away:
    // the outer walk must still reach c.
    a.on_print = nested_report;
    a.other = &b;
    std::ostringstream out;
    StatsManager::print_stats(4000, out);
    EXPECT_EQ(a.prints, 2);
    EXPECT_EQ(b.prints, 1);
    EXPECT_EQ(c.prints, 2);
    EXPECT_NE(out.str().find("Module: c\nc line\n" + kRule + kMarker), std::string::npos);
}

TEST(vorn_StatsManager, ConcurrentSubscribersDuringReports) {
    std::atomic<bool> stop{false};
    // The churning module's callbacks share nothing with this thread: its id
    // is only known after subscribe returns, when a report may already run.
    std::thread churn([&] {
        auto churn_print = [](unsigned int, std::ostream& out, long, int, void*) {
            out << "churn line\n";
        };
        auto churn_clear = [](unsigned int, long, void*) {};
        while (!stop.load()) {
            unsigned int sid = 0;
            StatsManager::subscribe("churn", churn_print, churn_clear, nullptr, &sid, true);
            StatsManager::unsubscribe(sid);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        std::ostringstream out;
        StatsManager::print_stats(5000 + i, out);
        StatsManager::clear_stats();
    }
    stop.store(true);
    churn.join();
}

TEST(vorn_StatsManager, StatisticsFile) {
    qv_test::TempDir dir;
    ASSERT_EQ(::chdir(dir.str().c_str()), 0);
    qv_test::LogCapture log;

    EXPECT_EQ(StatsManager::open("stdout"), 0);
    EXPECT_EQ(StatsManager::get_filename(), "stdout");

    StatsManager::set_application_name("svc");
    // The directory is not created: the open fails with the error number.
    EXPECT_EQ(StatsManager::open(""), 2);
    EXPECT_EQ(log.lines().back(), "StatsManager open failed for stat/svc.stat");
    EXPECT_EQ(StatsManager::get_filename(), "stdout");

    std::filesystem::create_directory(dir.path() / "stat");
    EXPECT_EQ(StatsManager::open(""), 0);
    EXPECT_EQ(log.lines().back(), "Stat File opened: stat/svc.stat");
    EXPECT_EQ(StatsManager::get_filename(), "stat/svc.stat");
    EXPECT_EQ(StatsManager::open("other.stat"), 22);
    EXPECT_EQ(log.lines().back(), "StatsManager stats file already opened");

    Module longer{"longer_module_name"}, shorter{"s"};
    add(&longer);
    add(&shorter);
    StatsManager::print_stats(6000);
    StatsManager::disable("longer_module_name");
    StatsManager::print_stats(6010);

    // Each report starts at offset 0; the tail of the longer one stays.
    const std::string second = header("svc", 6010, 10) + "Module: s\ns line\n" + kRule + kMarker;
    std::ifstream in(dir.path() / "stat" / "svc.stat");
    std::stringstream content;
    content << in.rdbuf();
    ASSERT_GT(content.str().size(), second.size());
    EXPECT_EQ(content.str().substr(0, second.size()), second);

    // close from inside a report is refused and the file stays open.
    static int close_rc = 0;
    shorter.on_print = [](Module*) { close_rc = StatsManager::close(); };
    StatsManager::print_stats(6020);
    EXPECT_EQ(close_rc, 22);
    EXPECT_EQ(log.lines().back(), "StatsManager::close() currently printing stats");
    EXPECT_EQ(StatsManager::get_filename(), "stat/svc.stat");

    shorter.on_print = nullptr;
    EXPECT_EQ(StatsManager::close(), 0);
    EXPECT_EQ(StatsManager::get_filename(), "stdout");
}

// A print or a clear callback that throws ends its walk with the exception,
// and the walk leaves nothing behind: the file closes (no report is taken
// for running), unsubscribing finds no stale cursor, and later reports run
// whole.
TEST(vorn_StatsManager, ThrowingCallbackLeavesNoWalkBehind) {
    qv_test::TempDir dir;
    qv_test::LogCapture log;
    Module thrower{"thrower"}, other{"other"}, clearing{"clearing"};
    thrower.on_print = [](Module*) { throw std::runtime_error("print"); };
    add_all({&thrower, &other});
    ASSERT_EQ(StatsManager::subscribe(
                  "clearing", print_cb,
                  [](unsigned int, long, void*) { throw std::runtime_error("clear"); }, &clearing,
                  &clearing.sid, true),
              0);

    ASSERT_EQ(StatsManager::open((dir.path() / "x.stat").string()), 0);
    EXPECT_THROW(StatsManager::print_stats(8000), std::runtime_error);
    EXPECT_EQ(StatsManager::close(), 0);
    EXPECT_EQ(StatsManager::get_filename(), "stdout");
    EXPECT_THROW(StatsManager::clear_stats(), std::runtime_error);

    EXPECT_EQ(StatsManager::unsubscribe(thrower.sid), 0);
    EXPECT_EQ(StatsManager::unsubscribe(clearing.sid), 0);
    std::ostringstream out;
    StatsManager::print_stats(8010, out);
    EXPECT_EQ(other.prints, 1);
    EXPECT_NE(out.str().find("Module: other\nother line\n"), std::string::npos) << out.str();
    EXPECT_EQ(StatsManager::unsubscribe(other.sid), 0);
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("currently printing"), std::string::npos) << line;
}

TEST(vorn_StatsManager, CloseWithoutModulesTearsDown) {
    qv_test::TempDir dir;
    StatsManager::set_application_name("svc");
    ASSERT_EQ(StatsManager::open((dir.path() / "x.stat").string()), 0);
    EXPECT_EQ(StatsManager::close(), 0);
    // The application name went with the registry.
    EXPECT_EQ(StatsManager::open((dir.path() / "x.stat").string()), 0);
    EXPECT_EQ(StatsManager::get_filename(), (dir.path() / "x.stat").string());
    Module m{"m"};
    add(&m);
    std::ostringstream out;
    StatsManager::print_stats(7000, out);
    EXPECT_EQ(out.str().compare(0, 1, "?"), 0) << out.str();
    StatsManager::close();
}

// The header's process id and delta are decimal numbers whatever base a
// caller or an earlier callback left the stream in, and its flags stay.
TEST(vorn_StatsManager, HeaderNumbersAreDecimalInAnyStreamBase) {
    qv_test::TempDir dir;
    StatsManager::set_application_name("svc");
    unsigned int sid = 0;
    ASSERT_EQ(StatsManager::subscribe(
                  "hex",
                  [](unsigned int, std::ostream& out, long, int delta, void*) {
                      out << std::hex << std::uppercase << delta << "\n";
                  },
                  [](unsigned int, long, void*) {}, nullptr, &sid, true),
              0);
    const std::string body = "Module: hex\n3C\n" + kRule + kMarker;
    std::ostringstream out;
    out << std::hex << std::showpos;
    const std::ios_base::fmtflags flags = out.flags();
    StatsManager::print_stats(7000, out);
    StatsManager::print_stats(7060, out);
    EXPECT_EQ(out.str().substr(out.str().find(kMarker) + kMarker.size()),
              header("svc", 7060, 60) + body);
    EXPECT_EQ(out.flags() & ~std::ios_base::uppercase, flags);

    // The file stream keeps the base the callback left from one report to the next.
    const std::string file = (dir.path() / "x.stat").string();
    ASSERT_EQ(StatsManager::open(file), 0);
    StatsManager::print_stats(7120);
    StatsManager::print_stats(7180);
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), header("svc", 7180, 60) + body);
    StatsManager::close();
}

// A report the file refused (a file-size limit) gives its error and does
// not stop the later ones: each still starts at the file's beginning.
TEST(vorn_StatsManager, ReportsReachTheFileAfterAFailedWrite) {
    qv_test::TempDir dir;
    StatsManager::set_application_name("svc");
    const std::string file = (dir.path() / "x.stat").string();
    ASSERT_EQ(StatsManager::open(file), 0);
    Module m{"m"};
    add(&m);

    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_EQ(StatsManager::print_stats(8000), EFBIG);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_EQ(m.prints, 1);

    EXPECT_EQ(StatsManager::print_stats(8030), 0);
    const std::string second = header("svc", 8030, 30) + "Module: m\nm line\n" + kRule + kMarker;
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str().substr(0, second.size()), second);
    StatsManager::close();
}

// A FIFO given as the statistics file: every report's seek fails, and the
// name is opened again only when it is a regular file, without waiting (a
// FIFO whose reader left would hold that open, and vorn_global_lock_r, for
// ever). Each report gives ENXIO at once, with a reader and after it left,
// and the reader gets no report: it reads end of file.
TEST(vorn_StatsManager, AFifoAsTheFileGetsNoReportAfterItsSeekFails) {
    qv_test::TempDir dir;
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    const std::string fifo = (dir.path() / "x.stat").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(StatsManager::open(fifo), 0);  // a reader is there: no wait
    Module m{"m"};
    add(&m);
    {
        qv_test::HangGuard guard("a report to a FIFO with its reader", 10);
        EXPECT_EQ(StatsManager::print_stats(8000), ENXIO);
    }
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0);
    ::close(reader);
    {
        qv_test::HangGuard guard("a report to a FIFO without a reader", 10);
        EXPECT_EQ(StatsManager::print_stats(8030), ENXIO);
    }
    EXPECT_EQ(m.prints, 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>(2, "StatsManager open failed for " + fifo));
    EXPECT_EQ(StatsManager::close(), 0);
}

// A module that writes a text of the test's choosing and counts its reports.
struct TextModule {
    std::string text;
    int prints = 0;
};

void print_text_cb(unsigned int, std::ostream& out, long, int, void* closure) {
    TextModule* m = static_cast<TextModule*>(closure);
    ++m->prints;
    out << m->text;
}

void clear_text_cb(unsigned int, long, void*) {}

// Runs `body` in a child process whose files may not pass 4096 bytes (the
// limit is the process's) and gives back the `count` results it returns,
// with the child's id in *child; none when the child did not end well.
template <class Body>
std::vector<int> results_under_size_limit(size_t count, pid_t* child, Body body) {
    int results[2];
    if (::pipe(results) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(results[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        const std::vector<int> out = body();
        const ssize_t size = static_cast<ssize_t>(out.size() * sizeof(int));
        ::_exit(::write(results[1], out.data(), static_cast<size_t>(size)) == size ? 0 : 7);
    }
    ::close(results[1]);
    // The results fit in the pipe: the child is waited for first, so a child
    // that hangs is ended within the bound (a read would wait for it).
    int status = -1;
    const bool ended = qv_test::wait_child(pid, 30000, &status);
    std::vector<int> got(count, -1);
    const ssize_t n = ::read(results[0], got.data(), got.size() * sizeof(int));
    ::close(results[0]);
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    *child = pid;
    if (!ended || n != static_cast<ssize_t>(got.size() * sizeof(int))) return {};
    return got;
}

std::string file_text(const std::string& file) {
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// With a file-size limit that stays (a disk that stays full alike), a
// report the file refused gives its error, and the later ones that fit
// still reach the file (they start it again: the refused one left it
// partial). While the file cannot be opened again a report gives the error
// and writes nothing, and the next report tries again.
TEST(vorn_StatsManager, ReportsReachTheFileWhileTheSizeLimitStays) {
    qv_test::TempDir dir;
    const std::string file = (dir.path() / "x.stat").string();
    pid_t pid = 0;
    const std::vector<int> got = results_under_size_limit(14, &pid, [&] {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        StatsManager::set_application_name("svc");
        if (StatsManager::open(file) != 0) ::_exit(3);
        TextModule m{std::string(6000, 'x') + "\n"};
        unsigned int sid = 0;
        if (StatsManager::subscribe("m", print_text_cb, clear_text_cb, &m, &sid, true) != 0)
            ::_exit(4);
        std::vector<int> out;
        out.push_back(StatsManager::print_stats(8000));
        m.text = "small\n";
        for (long now : {8030, 8060, 8090, 8120}) out.push_back(StatsManager::print_stats(now));
        // Refused again, then the name is a folder when the file is opened again.
        m.text = std::string(6000, 'x') + "\n";
        out.push_back(StatsManager::print_stats(8150));
        m.text = "small\n";
        if (::unlink(file.c_str()) != 0 || ::mkdir(file.c_str(), 0700) != 0) ::_exit(5);
        out.push_back(StatsManager::print_stats(8180));
        if (::rmdir(file.c_str()) != 0) ::_exit(6);
        out.push_back(StatsManager::print_stats(8210));
        // Refused again; then the name is a FIFO without a reader (an open
        // that waited would never return), then a device.
        m.text = std::string(6000, 'x') + "\n";
        out.push_back(StatsManager::print_stats(8240));
        m.text = "small\n";
        if (::unlink(file.c_str()) != 0 || ::mkfifo(file.c_str(), 0600) != 0) ::_exit(7);
        out.push_back(StatsManager::print_stats(8270));
        if (::unlink(file.c_str()) != 0 || ::symlink("/dev/null", file.c_str()) != 0) ::_exit(8);
        out.push_back(StatsManager::print_stats(8300));
        if (::unlink(file.c_str()) != 0) ::_exit(9);
        out.push_back(StatsManager::print_stats(8330));
        out.push_back(m.prints);
        int logged = 0;
        for (const std::string& line : log.lines())
            if (line == "StatsManager open failed for " + file) ++logged;
        out.push_back(logged);
        return out;
    });
    // Report results in order, then the print callbacks run (none while the
    // file would not open) and the ERROR lines of the failed reopen.
    // (A child that did not end may have left a FIFO under the name.)
    ASSERT_EQ(
        got, (std::vector<int>{EFBIG, 0, 0, 0, 0, EFBIG, EISDIR, 0, EFBIG, ENXIO, ENXIO, 0, 9, 3}));
    // Only the last report, from the file's start: the period it covers
    // began with the last report written.
    EXPECT_EQ(file_text(file),
              header("svc", 8330, 90, pid) + "Module: m\nsmall\n" + kRule + kMarker);
}

// A module whose callback starts a report of its own, once, after giving
// `small` a short text.
struct NestingModule {
    TextModule* small;
    int nested_result = -1;
};

void print_nesting_cb(unsigned int, std::ostream& out, long now, int, void* closure) {
    NestingModule* m = static_cast<NestingModule*>(closure);
    out << "n\n";
    if (m->nested_result != -1) return;
    m->nested_result = -2;
    m->small->text = "small\n";
    m->nested_result = StatsManager::print_stats(now + 1);
}

// A print callback starts a report while the file has refused bytes of the
// one running further out: neither report says it was written, and the
// next report is written whole.
TEST(vorn_StatsManager, ReportFromACallbackAfterARefusedWriteReportsTheLoss) {
    qv_test::TempDir dir;
    const std::string file = (dir.path() / "x.stat").string();
    pid_t pid = 0;
    const std::vector<int> got = results_under_size_limit(3, &pid, [&] {
        StatsManager::set_application_name("svc");
        if (StatsManager::open(file) != 0) ::_exit(3);
        // More than the stream buffers: refused before the second module.
        TextModule big{std::string(20000, 'x') + "\n"};
        NestingModule nesting{&big};
        unsigned int sid = 0;
        if (StatsManager::subscribe("big", print_text_cb, clear_text_cb, &big, &sid, true) != 0 ||
            StatsManager::subscribe("nest", print_nesting_cb, clear_text_cb, &nesting, &sid,
                                    true) != 0)
            ::_exit(4);
        const int outer = StatsManager::print_stats(8000);
        return std::vector<int>{outer, nesting.nested_result, StatsManager::print_stats(8030)};
    });
    EXPECT_EQ(got, (std::vector<int>{EFBIG, EFBIG, 0}));
    EXPECT_EQ(file_text(file), header("svc", 8030, 30, pid) + "Module: big\nsmall\n" + kRule +
                                   "Module: nest\nn\n" + kRule + kMarker);
}

}  // namespace

// A registration bound to member functions: reports reach the object, a
// second subscribe replaces the first, and clear() leaves the module list.
TEST(vorn_StatsManager, MemberRegistration) {
    struct Counter {
        int prints = 0, clears = 0;
        void print(std::ostream& out, long, int delta) {
            ++prints;
            out << "counter " << delta << "\n";
        }
        void clear(long) { ++clears; }
    } counter;
    StatsManager::StatCB<Counter> reg(&counter);
    EXPECT_EQ(reg.sub_id, StatsManager::StatCB<Counter>::INVALID_ID);
    ASSERT_EQ(reg.subscribe("counter", &Counter::print, &Counter::clear, true), 0);
    ASSERT_EQ(reg.subscribe("counter", &Counter::print, &Counter::clear, true), 0);
    StatsManager::set_application_name("svc");
    std::ostringstream first, out;
    StatsManager::print_stats(1700000000, first);
    StatsManager::print_stats(1700000030, out);
    EXPECT_EQ(counter.prints, 2);
    // One module only: the second subscribe dropped the first.
    EXPECT_EQ(out.str(),
              header("svc", 1700000030, 30) + "Module: counter\ncounter 30\n" + kRule + kMarker);
    StatsManager::clear_stats();
    EXPECT_EQ(counter.clears, 1);
    reg.clear();
    EXPECT_EQ(reg.sub_id, StatsManager::StatCB<Counter>::INVALID_ID);
    std::ostringstream after;
    StatsManager::print_stats(1700000060, after);
    EXPECT_EQ(after.str(), "");
    EXPECT_EQ(counter.prints, 2);
}
