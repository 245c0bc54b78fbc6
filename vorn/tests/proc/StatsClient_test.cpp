// The statistics client: a derived object's module is printed and cleared
// through its virtual operations, a disabled one is left out, and the module
// goes with the object (or with an early stats_unsubscribe).
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "vorn/proc/vorn_StatsClient.h"
#include "vorn/proc/vorn_StatsManager.h"

namespace {

using vorn::StatsClient;
using vorn::StatsManager;

class CountingStatsClient : public StatsClient {
public:
    CountingStatsClient(const std::string& name, bool enabled)
        : StatsClient(name, enabled), label(name) {}
    void on_print_stats(std::ostream& out, long now, int delta_seconds) override {
        out << label << " now=" << now << " delta=" << delta_seconds << " clears=" << clears
            << "\n";
    }
    void on_clear_stats(long) override { ++clears; }
    void drop() { stats_unsubscribe(); }

    std::string label;
    int clears = 0;
};

std::string stats_client_report(long now) {
    std::ostringstream out;
    StatsManager::print_stats(now, out);
    return out.str();
}

TEST(vorn_StatsClient, ModuleFollowsTheObject) {
    const long t0 = 1700000000;
    auto on = std::make_unique<CountingStatsClient>("sc_on", true);
    CountingStatsClient off("sc_off", false);
    EXPECT_TRUE(on->stats_registered());
    EXPECT_TRUE(off.stats_registered());
    EXPECT_NE(on->stats_id(), off.stats_id());

    EXPECT_EQ(StatsManager::clear_stats(), 0);
    EXPECT_EQ(on->clears, 1);
    EXPECT_EQ(off.clears, 0);
    stats_client_report(t0);  // starts the period
    std::string text = stats_client_report(t0 + 5);
    EXPECT_NE(text.find("Module: sc_on\nsc_on now=1700000005 delta=5 clears=1\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("sc_off"), std::string::npos) << text;

    on.reset();
    EXPECT_EQ(stats_client_report(t0 + 6).find("sc_on"), std::string::npos);

    off.drop();
    EXPECT_FALSE(off.stats_registered());
    EXPECT_EQ(StatsManager::enable("sc_off"), -1);  // nothing of that name is left
    off.drop();                                     // a second removal does nothing
}

}  // namespace
