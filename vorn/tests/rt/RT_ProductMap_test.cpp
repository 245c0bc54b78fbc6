// The product map: which elements load, permission ids per product and data
// kind, access records with repeats in file order, the highest id, and
// loads that fail (missing file, a file that cannot be read) keeping the
// content loaded before, and permission ids up to 4294967295.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/rt/vorn_RT_ProductMap.h"

using vorn::RT_ProductMap;

namespace {

// The skipped elements carry ids from 40 to 70, all above the 12 that the tests expect as the
// highest, so one counted by mistake would show. The id " +7xyz" reads as 7: the blank and the
// plus sign are passed over and the digits end at the x. That element still loads although its dly
// has no digits.
const char kPmaptDoc[] =
    "<?xml version=\"1.0\"?>\n"
    "# a comment line\n"
    "<ProductMap>\n"
    "  <Product name=\"EQ\" id=\"3\" rt=\"3\" dly=\"4\" eod=\"5\"/>\n"
    "  <Product name=\"FX\" id=\" +7xyz\" rt=\"7\" dly=\"x\" eod=\"2\"/>\n"
    "  <Product name=\"NO_EOD\" id=\"8\" rt=\"40\" dly=\"41\"/>\n"
    "  <Product id=\"9\" rt=\"50\" dly=\"51\" eod=\"52\"/>\n"
    "  <Product name=\"EQ again\" id=\"3\" rt=\"6\" dly=\"4\" eod=\"5\"/>\n"
    "  <Other name=\"X\" id=\"10\" rt=\"60\" dly=\"60\" eod=\"60\"/>\n"
    "  <AccessRecord perm_id=\"12\" caccess=\"NEWS\"/>\n"
    "  <AccessRecord perm_id=\"3\" caccess=\"NEWS\"/>\n"
    "  <AccessRecord perm_id=\"12\" caccess=\"NEWS\"/>\n"
    "  <AccessRecord perm_id=\"70\"/>\n"
    "  <AccessRecord caccess=\"NOID\"/>\n"
    "</ProductMap>\n";

// Copies the list for a caccess into a vector so that it can be compared whole. The count starts
// at 99, so a null result that leaves it unwritten gives {99999}, which matches no expected list;
// null with a count of 0 gives an empty vector.
std::vector<unsigned> pmapt_ids(const RT_ProductMap& map, const char* caccess) {
    unsigned count = 99;
    const unsigned* ids = map.get_perm_ids(caccess, &count);
    if (!ids) return count == 0 ? std::vector<unsigned>{} : std::vector<unsigned>{99999};
    return std::vector<unsigned>(ids, ids + count);
}

}  // namespace

TEST(RtProductMap, LoadsProductsAndAccessRecords) {
    qv_test::TempDir dir;
    RT_ProductMap map;
    // A map that has loaded nothing reports 0, the same answer that a missing product or kind
    // gives below.
    EXPECT_EQ(0u, map.get_max_perm_id());
    ASSERT_EQ(vorn::RT_NO_ERROR, map.load(dir.write("p.xml", kPmaptDoc).string()));

    // Rows name the kind by constant or by plain letter. An expected 0 covers several causes
    // alike: unknown product, unknown kind, skipped element, or text without digits.
    struct {
        unsigned prod;
        char kind;
        unsigned perm;
    } const cases[] = {
        {3, RT_ProductMap::REAL_TIME, 6},  // the later element replaced it
        {3, RT_ProductMap::DELAYED, 4},
        {3, RT_ProductMap::EOD, 5},
        {7, 'r', 7},
        {7, 'd', 0},  // no leading digits
        {7, 'y', 2},
        {8, 'r', 0},  // no "eod": nothing of it stored
        {8, 'd', 0},
        {9, 'r', 0},   // no "name"
        {10, 'r', 0},  // not a Product element
        {3, 'x', 0},   // not a data kind
        {4, 'r', 0},   // not in the map
    };
    // The product and kind are streamed because a failed EXPECT lets the loop go on, and the row
    // could not be told otherwise.
    for (const auto& c : cases)
        EXPECT_EQ(c.perm, map.get_perm_id(c.prod, c.kind)) << c.prod << " " << c.kind;

    // The list is neither sorted nor made unique: 12 appears twice, around the 3, just as in the
    // document.
    EXPECT_EQ((std::vector<unsigned>{12, 3, 12}), pmapt_ids(map, "NEWS"));
    // The only NOID record has no perm_id, so it must not leave an entry of 0 behind.
    EXPECT_EQ(std::vector<unsigned>{}, pmapt_ids(map, "NOID"));
    // The lookup is case-sensitive, so "news" does not find the NEWS records.
    EXPECT_EQ(std::vector<unsigned>{}, pmapt_ids(map, "news"));
    // 40, 50 and 70 were in skipped elements.
    EXPECT_EQ(12u, map.get_max_perm_id());
}

// The highest id comes from the access record first (12 over 7) and from a product next. In the
// product it is the dly value, between a smaller rt and a smaller eod, so looking at just one of
// the other attributes would miss it. Neither document has a ProductMap element around its
// entries.
TEST(RtProductMap, HighestIdOverProductsAndAccessRecords) {
    qv_test::TempDir dir;
    RT_ProductMap map;
    ASSERT_EQ(vorn::RT_NO_ERROR,
              map.load(dir.write("p.xml",
                                 "<Product name=\"a\" id=\"1\" rt=\"3\" dly=\"7\" eod=\"5\"/>\n"
                                 "<AccessRecord perm_id=\"12\" caccess=\"A\"/>\n")
                           .string()));
    EXPECT_EQ(12u, map.get_max_perm_id());
    ASSERT_EQ(
        vorn::RT_NO_ERROR,
        map.load(dir.write("q.xml", "<Product name=\"a\" id=\"1\" rt=\"3\" dly=\"7\" eod=\"5\"/>")
                     .string()));
    // The same map falls from 12 to 7, so the maximum belongs to the latest load and is not
    // carried over.
    EXPECT_EQ(7u, map.get_max_perm_id());
}

TEST(RtProductMap, FailedLoadKeepsThePreviousContent) {
    qv_test::TempDir dir;
    RT_ProductMap map;
    ASSERT_EQ(vorn::RT_NO_ERROR, map.load(dir.write("p.xml", kPmaptDoc).string()));
    const std::string unreadable = dir.str() + "/a_directory";
    // Writing a file inside it makes a_directory exist as a directory: the path is found but
    // cannot be read as a document.
    dir.write("a_directory/inside", "x");
    for (const std::string& bad : {dir.str() + "/missing.xml", unreadable}) {
        EXPECT_EQ(vorn::RT_E_NOT_FOUND, map.load(bad)) << bad;
        EXPECT_EQ(6u, map.get_perm_id(3, 'r')) << bad;
        EXPECT_EQ((std::vector<unsigned>{12, 3, 12}), pmapt_ids(map, "NEWS")) << bad;
        EXPECT_EQ(12u, map.get_max_perm_id()) << bad;
    }
    // The cast gives the null pointer the type const char*, where a bare nullptr has a type of its
    // own.
    EXPECT_EQ(vorn::RT_E_NOT_FOUND, map.load(static_cast<const char*>(nullptr)));

    // A successful load replaces everything.
    ASSERT_EQ(
        vorn::RT_NO_ERROR,
        map.load(dir.write("q.xml", "<AccessRecord perm_id=\"2\" caccess=\"EQ\"/>").string()));
    // Product 3 was in the earlier document only, so its 6 must be gone, along with the NEWS list
    // and the old maximum of 12.
    EXPECT_EQ(0u, map.get_perm_id(3, 'r'));
    EXPECT_EQ(std::vector<unsigned>{}, pmapt_ids(map, "NEWS"));
    EXPECT_EQ(std::vector<unsigned>{2}, pmapt_ids(map, "EQ"));
    EXPECT_EQ(2u, map.get_max_perm_id());
}

// Permission ids are unsigned 32-bit values: large ones load like small
// ones, silently ("-1" reads as 4294967295).
TEST(RtProductMap, LargePermissionIdsAreKept) {
    qv_test::TempDir dir;
    // 4294967295 is 2^32 - 1, the largest 32-bit unsigned value. It is used as a permission id in
    // a product and in an access record, and as a product id.
    const std::string file =
        dir.write("big.xml",
                  "<Product name=\"BIG\" id=\"1\" rt=\"4294967295\" dly=\"2\" eod=\"3\"/>\n"
                  "<Product name=\"NEG\" id=\"2\" rt=\"2\" dly=\"-1\" eod=\"3\"/>\n"
                  "<Product name=\"MID\" id=\"3\" rt=\"1048576\" dly=\"2000000\" eod=\"3\"/>\n"
                  "<Product name=\"FAR\" id=\"4294967295\" rt=\"5\" dly=\"6\" eod=\"7\"/>\n"
                  "<AccessRecord perm_id=\"2000000\" caccess=\"A\"/>\n"
                  "<AccessRecord perm_id=\"4294967295\" caccess=\"A\"/>\n")
            .string();
    // The capture has to exist before the load, or a warning written while parsing would be
    // missed.
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    RT_ProductMap map;
    ASSERT_EQ(vorn::RT_NO_ERROR, map.load(file));

    // Product 2 has dly "-1", which wraps modulo 2^32 to 4294967295.
    struct {
        unsigned prod;
        char kind;
        unsigned perm;
    } const cases[] = {
        {1, 'r', 4294967295u}, {1, 'd', 2},       {1, 'y', 3},           {2, 'd', 4294967295u},
        {3, 'r', 1048576},     {3, 'd', 2000000}, {4294967295u, 'r', 5}, {4294967295u, 'y', 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.perm, map.get_perm_id(c.prod, c.kind)) << c.prod << " " << c.kind;
    EXPECT_EQ((std::vector<unsigned>{2000000, 4294967295u}), pmapt_ids(map, "A"));
    EXPECT_EQ(4294967295u, map.get_max_perm_id());
    EXPECT_TRUE(log.snapshot().empty());
}
