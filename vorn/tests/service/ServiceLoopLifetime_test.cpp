// Services whose loop goes before them, both generations: once stopped (or
// never started) nothing of a service is left on its loop, so deleting the
// loop and then the service touches no freed memory, and a signal in between
// reaches no loop. Signals reach a current-loop service only while it is
// started. The table cases run each row in a child of its own (one service
// per process; the parent builds none, so the default "fast" style is safe);
// AddressSanitizer ends a child that reads the freed loop with status 1.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv_bus_test_util.h"
#include "qv_hang_guard.h"
#include "qv_test_util.h"
#include "service_test_util.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/loop/internal/vorn_ExitSignalGate.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/service/vorn_Service.h"
#include "vorn/service/vorn_Service2.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {

// A current-loop service that records the subjects reaching on_terminate
// and may stop itself from there (the loop's signal callback).
class LoopGoneService2 : public vorn::Service2 {
public:
    using Service2::Service2;
    void on_terminate(const std::string& frm, const std::string& sub,
                      const std::string& body) override {
        seen.push_back(sub);
        Service2::on_terminate(frm, sub, body);
        if (stop_on_terminate) stop();
    }
    bool stop_on_terminate = false;
    std::vector<std::string> seen;
};

// A fresh working directory with log/ and stat/, and a bus port of its own.
class ServiceLoopLifetime : public testing::Test {
protected:
    void SetUp() override {
        m_old_cwd = std::filesystem::current_path();
        for (const char* d : {"log", "stat"}) std::filesystem::create_directory(m_dir.path() / d);
        std::filesystem::current_path(m_dir.path());
        ASSERT_EQ(
            vorn::PostOffice::set_listen_address(qv_test::kBusGroup, qv_test::free_udp_port()), 0);
    }
    void TearDown() override { std::filesystem::current_path(m_old_cwd); }

    qv_test::TempDir m_dir;
    std::filesystem::path m_old_cwd;
};

using ServiceLoopLifetimeDeathTest = ServiceLoopLifetime;

// A child's program: the service built, started and stopped as the row says,
// its loop gone first, then the service; status 0 unless a step failed.
void first_generation_row(bool locking, bool started) {
    {
        qv_test::Argv argv{"svc"};
        std::unique_ptr<vorn::Service> svc;
        vorn::Selector loop(locking);
        svc.reset(new vorn::Service("svc", argv.argc(), argv.argv(), true, &loop));
        svc->set_stat_timer_interval(1);
        if (started) {
            if (svc->start() != 0) std::_Exit(3);
            svc->stop();
        }
    }
    std::_Exit(0);
}

void current_generation_row(bool started, bool stop_from_callback) {
    std::unique_ptr<vorn::Selector2> loop(new vorn::Selector2);
    qv_test::Argv a{"svc", "--service"};
    std::unique_ptr<LoopGoneService2> svc(new LoopGoneService2(
        vorn::Service2::Options(a.argc(), a.argv()).selector(loop.get()).handle_waitpid(true)));
    svc->set_stat_timer_interval(1);
    if (started) {
        if (svc->start() != 0) std::_Exit(3);
        if (stop_from_callback) {
            svc->stop_on_terminate = true;
            ::kill(::getpid(), SIGTERM);
            if (svc->main_loop(nullptr) != 0) std::_Exit(4);
            if (svc->seen != std::vector<std::string>{"TERMINATE.SIGNAL"}) std::_Exit(5);
        }
        svc->stop();
    }
    loop.reset();
    ::kill(::getpid(), SIGTERM);
    ::kill(::getpid(), SIGCHLD);
    svc.reset();
    std::_Exit(0);
}

// The ordinary form: a pointer to the service declared before a loop on the
// stack, so the loop goes first. The destructor took the loop's lock (and
// read the freed loop to learn whether to take vorn_global_lock_r).
TEST_F(ServiceLoopLifetimeDeathTest, FirstGenerationServiceDestroyedAfterItsLoop) {
    const struct {
        const char* what;
        bool locking;
        bool started;
    } rows[] = {
        {"stopped, plain loop", false, true},
        {"stopped, locking loop", true, true},
        {"never started, plain loop", false, false},
        {"never started, locking loop", true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EXIT(first_generation_row(row.locking, row.started), testing::ExitedWithCode(0), "");
    }
}

// The loop deleted, then SIGTERM and SIGCHLD, then the service destroyed:
// neither the raw handler nor the destructor reaches the freed loop. One
// row stops the service from its signal callback (on the loop, inside the
// pass that delivers the signal) and then once more.
TEST_F(ServiceLoopLifetimeDeathTest, CurrentGenerationServiceDestroyedAfterItsLoop) {
    const struct {
        const char* what;
        bool started;
        bool stop_from_callback;
    } rows[] = {
        {"stopped", true, false},
        {"never started", false, false},
        {"stopped from its signal callback, then again", true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EXIT(current_generation_row(row.started, row.stop_from_callback),
                    testing::ExitedWithCode(0), "");
    }
}

// The loop's signal callback and the raw handler's loop belong to start():
// a SIGTERM before start() or after stop() reaches nothing (it used to end
// the next run at once), one while started ends the run.
TEST_F(ServiceLoopLifetime, SignalsReachTheServiceOnlyWhileStarted) {
    vorn::Selector2 loop;
    qv_test::Argv a{"svc", "--service"};
    LoopGoneService2 svc(vorn::Service2::Options(a.argc(), a.argv()).selector(&loop));
    svc.set_stat_timer_interval(0);

    ::kill(::getpid(), SIGTERM);
    ASSERT_EQ(svc.start(), 0);
    svc.exit(3);
    EXPECT_EQ(svc.main_loop(nullptr), 3);
    EXPECT_TRUE(svc.seen.empty());
    svc.stop();

    ::kill(::getpid(), SIGTERM);
    ASSERT_EQ(svc.start(), 0);
    svc.exit(4);
    EXPECT_EQ(svc.main_loop(nullptr), 4);
    EXPECT_TRUE(svc.seen.empty());

    ::kill(::getpid(), SIGTERM);
    EXPECT_EQ(svc.main_loop(nullptr), 0);
    EXPECT_EQ(svc.seen, std::vector<std::string>{"TERMINATE.SIGNAL"});
    svc.stop();
}

// Signals keep coming on another thread while stop() runs with
// vorn_global_lock_r held (as a caller may hold it) and the loop is deleted
// right after: stop() returns only once no handler can still raise on the
// loop, and no handler needs that lock.
TEST_F(ServiceLoopLifetime, StopWithSignalsArrivingOnAnotherThreadThenTheLoopDeleted) {
    vorn::Selector2* loop = new vorn::Selector2;
    qv_test::Argv a{"svc", "--service"};
    LoopGoneService2 svc(
        vorn::Service2::Options(a.argc(), a.argv()).selector(loop).handle_waitpid(true));
    svc.set_stat_timer_interval(0);
    ASSERT_EQ(svc.start(), 0);

    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::thread flood([&] {
        while (!done.load()) {
            ::pthread_kill(::pthread_self(), SIGCHLD);
            ++sent;
        }
    });
    EXPECT_TRUE(qv_test::wait_until([&] { return sent.load() > 100; }, 20000));
    {
        qv_test::HangGuard guard("stop() with signals arriving", 20);
        vorn::ScopedLock<pthread_mutex_t> global(vorn::vorn_global_lock_r);
        svc.stop();
    }
    delete loop;
    const int at_delete = sent.load();
    EXPECT_TRUE(qv_test::wait_until([&] { return sent.load() > at_delete + 200; }, 20000));
    done = true;
    flood.join();
}

// A handler frame that began using the loop before stop() (held here on a
// thread of its own, as the raw handler marks its use) keeps stop() waiting,
// with vorn_global_lock_r held by stop()'s caller; a frame that begins once
// stop() waits (in the other slot) does not: stop() returns as soon as the
// first leaves.
TEST_F(ServiceLoopLifetime, StopWaitsOutAHandlerThatMayHaveReadTheLoopButNoLaterOne) {
    vorn::Selector2 loop;
    qv_test::Argv a{"svc", "--service"};
    LoopGoneService2 svc(vorn::Service2::Options(a.argc(), a.argv()).selector(&loop));
    svc.set_stat_timer_interval(0);
    ASSERT_EQ(svc.start(), 0);
    qv_test::HangGuard guard("stop() waiting for handler frames", 20);

    const unsigned early = vorn::exit_signal_gate::begin_use();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        vorn::ScopedLock<pthread_mutex_t> global(vorn::vorn_global_lock_r);
        svc.stop();
        stopped = true;
    });
    // A frame in the other slot shows that stop() has moved the phase on.
    unsigned late = early;
    const bool waiting = qv_test::wait_until(
        [&] {
            late = vorn::exit_signal_gate::begin_use();
            if (late != early) return true;
            vorn::exit_signal_gate::end_use(late);
            return false;
        },
        10000);
    EXPECT_TRUE(waiting) << "stop() does not wait for the handler frame";
    if (waiting) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(stopped.load());
    }
    vorn::exit_signal_gate::end_use(early);
    stopper.join();
    EXPECT_TRUE(stopped.load());
    if (waiting) vorn::exit_signal_gate::end_use(late);
}

}  // namespace
