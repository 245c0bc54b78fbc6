// Host information: system type, cluster and location from HXQ_SYS_TYPE and
// the host files (kept in a temporary directory set as the base), caching,
// and the printed and parsed codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qv_test_util.h"
#include "vorn/proc/vorn_HostInfo.h"

namespace {

using namespace vorn;

// Goes through the stream operator of T, so comparing the returned string checks the printed form
// of a code.
template <class T>
std::string text(T v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// Holds only while nothing in the same process has called set_host_info_dir: the other cases that
// set the base leave it on their temporary directory.
TEST(vorn_HostInfo, DefaultBaseDirectory) { EXPECT_EQ(get_host_info_dir(), "/etc/hxq/"); }

// The rows pin an order of precedence. For the type, a set variable decides, then the prod marker,
// then stage, and dev is left when none applies. A production host is in cluster A, or B when
// b_site exists, and other types give C. For the location, a known site code in the info file
// comes first, then b_site, then a_site.
TEST(vorn_HostInfo, TypeClusterAndLocationFromHostFiles) {
    struct Case {
        const char* what;
        // Unset and empty are different inputs: with no markers, an unset variable gives DEV while
        // an empty one gives STAGE, so a plain string could not hold both rows.
        std::optional<std::string> sys_type;  // HXQ_SYS_TYPE, unset when empty optional
        std::vector<std::string> markers;
        // When this is empty, no info file is written, which differs from a file without a usable
        // line. Lines are split at "=" and empty pieces dropped: "=site_code==lhr=" leaves
        // site_code and lhr, two pieces, and is accepted, while "site=code=syd" leaves three and
        // is skipped.
        std::optional<std::string> info;
        SystemType type;
        SystemCluster cluster;
        SystemLocation location;
    } cases[] = {
        {"variable PROD beats stage marker",
         "PROD",
         {"stage"},
         std::nullopt,
         SYSTEM_TYPE_PROD,
         SYSTEM_CLUSTER_A,
         SYSTEM_LOCATION_UNKNOWN},
        {"variable dev means staging",
         "dev",
         {"prod"},
         std::nullopt,
         SYSTEM_TYPE_STAGE,
         SYSTEM_CLUSTER_C,
         SYSTEM_LOCATION_UNKNOWN},
        {"empty variable means staging",
         "",
         {},
         std::nullopt,
         SYSTEM_TYPE_STAGE,
         SYSTEM_CLUSTER_C,
         SYSTEM_LOCATION_UNKNOWN},
        {"nothing at all",
         std::nullopt,
         {},
         std::nullopt,
         SYSTEM_TYPE_DEV,
         SYSTEM_CLUSTER_C,
         SYSTEM_LOCATION_UNKNOWN},
        {"prod with both sites",
         std::nullopt,
         {"prod", "a_site", "b_site"},
         std::nullopt,
         SYSTEM_TYPE_PROD,
         SYSTEM_CLUSTER_B,
         SYSTEM_LOCATION_VA},
        {"prod before stage marker",
         std::nullopt,
         {"prod", "stage"},
         std::nullopt,
         SYSTEM_TYPE_PROD,
         SYSTEM_CLUSTER_A,
         SYSTEM_LOCATION_UNKNOWN},
        {"stage with a_site",
         std::nullopt,
         {"stage", "a_site"},
         std::nullopt,
         SYSTEM_TYPE_STAGE,
         SYSTEM_CLUSTER_C,
         SYSTEM_LOCATION_NJ},
        {"b_site on a non-production host",
         std::nullopt,
         {"b_site"},
         std::nullopt,
         SYSTEM_TYPE_DEV,
         SYSTEM_CLUSTER_C,
         SYSTEM_LOCATION_VA},
        {"site code between blanks",
         std::nullopt,
         {"b_site"},
         "# host\nsite_code = SYD\n",
         SYSTEM_TYPE_DEV,
         SYSTEM_CLUSTER_C,
         SYSTEM_LOCATION_SYD},
        {"key in any case, value trimmed",
         std::nullopt,
         {},
         "  SITE_CODE\t=  fra  \n",
         SYSTEM_TYPE_DEV,
         SYSTEM_CLUSTER_C,
         SYSTEM_LOCATION_FRA},
        {"unknown code ends reading, markers decide",
         std::nullopt,
         {"a_site"},
         "site_code=mars\nsite_code=syd\n",
         SYSTEM_TYPE_DEV,
         SYSTEM_CLUSTER_C,
         SYSTEM_LOCATION_NJ},
        {"three pieces skipped",
         std::nullopt,
         {},
         "site=code=syd\n",
         SYSTEM_TYPE_DEV,
         SYSTEM_CLUSTER_C,
         SYSTEM_LOCATION_UNKNOWN},
        {"other lines skipped until the key",
         std::nullopt,
         {},
         "site=code=syd\nname=x\nsite_code\n=\nsite_code=hkg\n",
         SYSTEM_TYPE_DEV,
         SYSTEM_CLUSTER_C,
         SYSTEM_LOCATION_HKG},
        {"empty pieces dropped",
         std::nullopt,
         {},
         "=site_code==lhr=\n",
         SYSTEM_TYPE_DEV,
         SYSTEM_CLUSTER_C,
         SYSTEM_LOCATION_LHR},
    };
    // All rows share one process although the getters cache, so the rows can differ only because
    // set_host_info_dir makes the values be worked out again. Files and variable are put in place
    // before the first getter runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qv_test::TempDir dir;
        // Markers are written empty, since their presence alone counts.
        for (const std::string& m : c.markers) dir.write(m, "");
        if (c.info) dir.write("info", *c.info);
        qv_test::ScopedEnv env("HXQ_SYS_TYPE", c.sys_type);
        set_host_info_dir(dir.str() + "/");
        EXPECT_EQ(get_system_type(), c.type);
        EXPECT_EQ(get_system_cluster(), c.cluster);
        EXPECT_EQ(get_system_location(), c.location);
    }
}

TEST(vorn_HostInfo, ValuesAreCachedExceptUnknownLocation) {
    qv_test::TempDir dir;
    qv_test::ScopedEnv env("HXQ_SYS_TYPE", std::nullopt);
    set_host_info_dir(dir.str() + "/");
    // These first calls fix the type and cluster for the rest of the test; the location comes out
    // unknown and stays open.
    EXPECT_EQ(get_system_type(), SYSTEM_TYPE_DEV);
    EXPECT_EQ(get_system_cluster(), SYSTEM_CLUSTER_C);
    EXPECT_EQ(get_system_location(), SYSTEM_LOCATION_UNKNOWN);

    dir.write("prod", "");
    dir.write("a_site", "");
    {
        // Variable and marker now both say prod, which on a fresh read would give PROD and cluster
        // A, so the old answers can come only from the cache.
        qv_test::ScopedEnv prod("HXQ_SYS_TYPE", std::string("prod"));
        EXPECT_EQ(get_system_type(), SYSTEM_TYPE_DEV);
        EXPECT_EQ(get_system_cluster(), SYSTEM_CLUSTER_C);
    }
    // Unknown is never kept: the new marker is seen, and then kept.
    EXPECT_EQ(get_system_location(), SYSTEM_LOCATION_NJ);
    // With a_site gone and b_site present, a fresh read would give VA; NJ shows that the known
    // location was kept.
    std::filesystem::remove(dir.path() / "a_site");
    dir.write("b_site", "");
    EXPECT_EQ(get_system_location(), SYSTEM_LOCATION_NJ);
}

TEST(vorn_HostInfo, PrintedCodes) {
    // Clusters 1 to 4 print as letters and other values as plain numbers, so 0 gives "0" here,
    // while location 0 below gives "?".
    const std::pair<int, const char*> clusters[] = {{0, "0"}, {1, "a"}, {2, "b"}, {3, "c"},
                                                    {4, "d"}, {9, "9"}, {7, "7"}};
    for (const auto& c : clusters) EXPECT_EQ(text(static_cast<SystemCluster>(c.first)), c.second);
    const std::pair<int, const char*> locations[] = {{0, "?"},     {1, "a"},     {2, "b"},
                                                     {100, "syd"}, {200, "nrt"}, {300, "lhr"},
                                                     {400, "hkg"}, {500, "fra"}, {3, "3"}};
    for (const auto& l : locations) EXPECT_EQ(text(static_cast<SystemLocation>(l.first)), l.second);

    // Numbers are decimal whatever the stream's base and signs, and its flags stay.
    const std::pair<int, const char*> numbers[] = {{0, "0"}, {9, "9"}, {12, "12"}};
    // None of these values has a code of its own, and adding 30 makes 30, 39 and 42, which are not
    // location codes either, so both operators take the numeric path. Under the stream's own flags
    // 12 would come out as 0xc, not 12.
    for (const auto& c : numbers) {
        std::ostringstream os;
        os << std::hex << std::showbase << std::showpos;
        const std::ios_base::fmtflags flags = os.flags();
        os << static_cast<SystemCluster>(c.first) << '/'
           << static_cast<SystemLocation>(c.first + 30);
        EXPECT_EQ(os.str(), std::string(c.second) + "/" + std::to_string(c.first + 30));
        // Compared after both outputs, so an operator that switched to decimal and did not switch
        // back would fail here.
        EXPECT_EQ(os.flags(), flags);
    }
}

TEST(vorn_HostInfo, LocationReader) {
    const std::pair<const char*, SystemLocation> words[] = {
        {"a", SYSTEM_LOCATION_NJ},           {"B", SYSTEM_LOCATION_VA},
        {"SyD", SYSTEM_LOCATION_SYD},        {"nrt", SYSTEM_LOCATION_NRT},
        {"LHR", SYSTEM_LOCATION_LHR},        {"hkg", SYSTEM_LOCATION_HKG},
        {"fra", SYSTEM_LOCATION_FRA},        {"mars", SYSTEM_LOCATION_UNKNOWN},
        {"sydney", SYSTEM_LOCATION_UNKNOWN}, {"", SYSTEM_LOCATION_UNKNOWN},
    };
    for (const auto& w : words) {
        SCOPED_TRACE(w.first);
        std::istringstream in(w.first);
        // Starts from a known location so that an unknown or empty word must actually overwrite it
        // with UNKNOWN; a reader that left the variable alone would leave FRA behind.
        SystemLocation loc = SYSTEM_LOCATION_FRA;
        in >> loc;
        EXPECT_EQ(loc, w.second);
    }
    // One word at a time.
    std::istringstream two("  lhr hkg");
    SystemLocation first = SYSTEM_LOCATION_UNKNOWN, second = SYSTEM_LOCATION_UNKNOWN;
    // The reader has to skip leading blanks and stop at the blank after lhr. Taking the whole rest
    // of the text would match no code and leave nothing for the second read.
    two >> first >> second;
    EXPECT_EQ(first, SYSTEM_LOCATION_LHR);
    EXPECT_EQ(second, SYSTEM_LOCATION_HKG);
}

}  // namespace
