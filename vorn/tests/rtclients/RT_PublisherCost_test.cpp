// The first-generation publisher's path cost in a process with a
// vorn::Service: "Publisher::BASE_COST" of the service's configuration
// replaces the value given with set_base_cost when the service is announced.
// One service per process: each case runs in a process of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qv_bus_test_util.h"
#include "qv_test_util.h"
#include "rt_pub1_test_util.h"
#include "rt_router.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rtclients/vorn_RT_Publisher.h"
#include "vorn/service/vorn_Service.h"

namespace {

using rt_pub1_test::ProbePublisher;
using vorn::RT_Publisher;

class RtPublisherCost : public ::testing::Test {
protected:
    void SetUp() override {
        m_old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(m_dir.path());
        std::filesystem::create_directory("log");
        std::filesystem::create_directory("stat");
        ASSERT_EQ(
            0, vorn::PostOffice::set_listen_address(qv_test::kBusGroup, qv_test::free_udp_port()));
    }
    void TearDown() override { std::filesystem::current_path(m_old_cwd); }

    // Announces "SVC" with a maximum of 5 after set_base_cost(7), under a
    // service made with `args` and the configuration file cost.cfg; the keys
    // and 9010 values the router got.
    std::vector<std::string> announce(std::vector<std::string> args, const std::string& config) {
        m_dir.write("cost.cfg", config);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        vorn::Service svc("svc", int(args.size()), argv.data(), true, nullptr);
        rt_peer::RtRouter router;
        EXPECT_TRUE(router.ok());
        ProbePublisher pub;
        pub.set_connection_info(router.address().c_str(), "SVC", RT_Publisher::INTERACTIVE);
        EXPECT_EQ(0, pub.connect());
        pub.set_base_cost(7);
        bool complete = false;
        EXPECT_EQ(0, pub.listen(5, &complete));
        // A marker behind the announcement: everything before it has come.
        pub.lock();
        pub.reply_cancel("end", 3, 0, &complete);
        pub.unlock();
        EXPECT_TRUE(router.wait_key("end", 2000));
        std::vector<std::string> got;
        for (const rt_peer::RouterFrame& f : router.frames())
            if (f.key() != "end")
                got.push_back(f.key() + "|" + f.field(vorn::FIDS::DEFAULT_SERVICE));
        return got;
    }

    qv_test::TempDir m_dir;
    std::filesystem::path m_old_cwd;
};

TEST_F(RtPublisherCost, MinusOneIsAnnouncedAsItsUnsignedValue) {
    EXPECT_EQ((std::vector<std::string>{"LOGIN|", "SERVICE_ENABLE|", "PATH_COST|SVC 4294967295"}),
              announce({"svc", "--config", "cost.cfg"}, "Publisher::BASE_COST = \"-1\"\n"));
}

TEST_F(RtPublisherCost, AnAbsentParameterDropsTheCostGivenBefore) {
    EXPECT_EQ((std::vector<std::string>{"LOGIN|", "SERVICE_ENABLE|"}),
              announce({"svc", "--config", "cost.cfg"}, "OTHER = \"1\"\n"));
}

}  // namespace
