// Services whose loop goes before them: once stopped (or never started)
// nothing of a service is left on its loop, so deleting the loop and then
// the service touches no freed memory. The table cases run each row in a
// child of its own (one service per process; the parent builds none, so the
// default "fast" style is safe); AddressSanitizer ends a child that reads the
// freed loop with status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "qv_bus_test_util.h"
#include "qv_test_util.h"
#include "service_test_util.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/service/vorn_Service.h"

namespace {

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

}  // namespace
