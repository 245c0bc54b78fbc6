// The XML field map: what qualifies as an entry, last-wins lookups over
// duplicates and appends, numeric names, the by-index accessors, unreadable
// sources, types outside the enum, the file size limit, and the process
// default: a default that create replaces is freed, so reloads do not pile
// up maps; destroying the default clears it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/rt/vorn_RT_FieldMap.h"
#include "vorn/rt/vorn_RT_Message.h"

using vorn::RT_FieldMap;

namespace {

std::string fmapt_write(const qv_test::TempDir& dir, const char* name, const std::string& text) {
    const std::string path = dir.str() + "/" + name;
    std::ofstream(path) << text;
    return path;
}

const char kFmaptDoc[] =
    "<?xml version=\"1.0\"?>\n"
    "# a comment line\n"
    "<FieldMap>\n"
    "  <!-- entries -->\n"
    "  <Field name=\"BID\" id=\"100\" type=\"4\"/>\n"
    "  <Field name=\"ASK\" id=\" +200xyz\" type='4'/>\n"
    "  <Field name=\"NO_TYPE\" id=\"300\"/>\n"
    "  <Other name=\"OTHER\" id=\"301\" type=\"2\"/>\n"
    "  <Field name=\"BEST_BID\" id=\"100\" type=\"5\"/>\n"
    "  <Field name=\"JUNK\" id=\"abc\" type=\"x\"/>\n"
    "</FieldMap>\n";

}  // namespace

TEST(RtFieldMap, EntriesLastWinsAndNumericNames) {
    qv_test::TempDir dir;
    RT_FieldMap* map =
        RT_FieldMap::create(fmapt_write(dir, "fields.xml", kFmaptDoc).c_str(), false);
    ASSERT_NE(nullptr, map);
    // The element without a type and the other element are skipped.
    ASSERT_EQ(4u, map->count());
    EXPECT_STREQ("BID", map->get_name_by_idx(0));
    EXPECT_EQ(200, map->get_id_by_idx(1));
    EXPECT_EQ(RT_FieldMap::RT_DecimalType, map->get_type_by_idx(2));
    EXPECT_EQ(0, map->get_id_by_idx(3));  // an id that does not parse is 0
    EXPECT_EQ(nullptr, map->get_name_by_idx(4));
    EXPECT_EQ(0, map->get_id_by_idx(4));
    EXPECT_EQ(RT_FieldMap::RT_NullType, map->get_type_by_idx(4));

    // Fid 100 twice: the entry loaded last wins; the first name still maps.
    EXPECT_STREQ("BEST_BID", map->get_name(100, "????"));
    EXPECT_EQ(RT_FieldMap::RT_DecimalType, map->get_type(100));
    EXPECT_EQ(100, map->get_id("BID"));
    EXPECT_EQ(200, map->get_id("ASK"));

    const char* placeholder = "????";
    size_t len = 0;
    EXPECT_EQ(placeholder, map->get_name(555, len, placeholder));
    EXPECT_EQ(4u, len);
    EXPECT_STREQ("ASK", map->get_name(200, len, placeholder));
    EXPECT_EQ(3u, len);

    RT_FieldMap::FieldType type = RT_FieldMap::RT_TimeType;
    const struct {
        const char* name;
        int fid;
        RT_FieldMap::FieldType type;
    } lookups[] = {
        {"123", 123, RT_FieldMap::RT_NullType},    // a number, not in the map
        {"12ab", 12, RT_FieldMap::RT_NullType},    // the number at the start
        {"200", 200, RT_FieldMap::RT_PriceType},   // the type of that fid
        {"MISSING", 0, RT_FieldMap::RT_NullType},  // not in the map
        {"bid", 0, RT_FieldMap::RT_NullType},      // names keep their case
        {"BID", 100, RT_FieldMap::RT_PriceType},   // the type of that entry
    };
    for (const auto& l : lookups) {
        EXPECT_EQ(l.fid, map->get_id(l.name, &type)) << l.name;
        EXPECT_EQ(l.type, type) << l.name;
    }
    RT_FieldMap::destroy(map);
}

TEST(RtFieldMap, AppendsAndUnreadableSources) {
    qv_test::TempDir dir;
    const std::string more =
        "<Field name=\"BID_2\" id=\"100\" type=\"3\"/>\n<Field name=\"X\" id=\"7\" type=\"1\"/>\n";
    RT_FieldMap* map = RT_FieldMap::create(kFmaptDoc, sizeof kFmaptDoc - 1, false);
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(vorn::RT_NO_ERROR, map->append(fmapt_write(dir, "more.xml", more).c_str()));
    EXPECT_EQ(6u, map->count());
    EXPECT_STREQ("BID_2", map->get_name(100, "????"));  // last wins across appends
    EXPECT_EQ(100, map->get_id("BEST_BID"));
    EXPECT_EQ(7, map->get_id("X"));

    const std::string missing = dir.str() + "/missing.xml";
    EXPECT_EQ(vorn::RT_E_NOT_FOUND, map->append(missing.c_str()));
    EXPECT_EQ(vorn::RT_E_RESOURCE, map->append(nullptr, 5));
    EXPECT_EQ(6u, map->count());
    RT_FieldMap::destroy(map);

    EXPECT_EQ(nullptr, RT_FieldMap::create(missing.c_str(), true));
    EXPECT_EQ(nullptr, RT_FieldMap::get_default());
    RT_FieldMap::destroy(nullptr);
}

namespace {

// Bytes of heap in use: the sanitizer's count when one runs (it counts a
// freed block at once), else malloc's.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

size_t fmapt_heap_in_use() {
    if (&__sanitizer_get_current_allocated_bytes != nullptr)
        return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

// A dictionary of `n` fields.
std::string fmapt_doc(int n) {
    std::string doc = "<FieldMap>\n";
    for (int i = 1; i <= n; ++i)
        doc += "<Field name=\"FIELD_NAME_" + std::to_string(i) + "\" id=\"" + std::to_string(i) +
               "\" type=\"2\"/>\n";
    return doc + "</FieldMap>\n";
}

}  // namespace

// A reload that makes each new map the default frees the one it replaces:
// thirty reloads hold one map, not thirty.
TEST(RtFieldMap, ReplacingTheDefaultDestroysThePreviousOne) {
    ASSERT_EQ(nullptr, RT_FieldMap::get_default());
    const std::string doc = fmapt_doc(4000);
    const size_t before_one = fmapt_heap_in_use();
    RT_FieldMap* one = RT_FieldMap::create(doc.data(), doc.size(), false);
    ASSERT_NE(nullptr, one);
    const size_t per_map = fmapt_heap_in_use() - before_one;
    RT_FieldMap::destroy(one);
    ASSERT_GT(per_map, 100000u);

    const size_t before = fmapt_heap_in_use();
    RT_FieldMap* last = nullptr;
    for (int i = 0; i < 30; ++i) {
        last = RT_FieldMap::create(doc.data(), doc.size(), true);
        ASSERT_NE(nullptr, last);
        ASSERT_EQ(last, RT_FieldMap::get_default());
    }
    const size_t after = fmapt_heap_in_use();
    EXPECT_LT(after, before + 2 * per_map) << "one map costs " << per_map;
    EXPECT_STREQ("FIELD_NAME_4000", last->get_name(4000, "????"));
    RT_FieldMap::destroy(last);
    EXPECT_EQ(nullptr, RT_FieldMap::get_default());
}

TEST(RtFieldMap, DefaultMapSetAndDestroyed) {
    ASSERT_EQ(nullptr, RT_FieldMap::get_default());
    RT_FieldMap* first = RT_FieldMap::create(kFmaptDoc, sizeof kFmaptDoc - 1, true);
    ASSERT_EQ(first, RT_FieldMap::get_default());
    RT_FieldMap* second = RT_FieldMap::create(kFmaptDoc, sizeof kFmaptDoc - 1, true);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(second, RT_FieldMap::get_default());  // `first` is gone

    vorn::RT_Message msg;
    msg.append(200, "1.5");
    std::ostringstream named;
    named << msg;
    EXPECT_NE(std::string::npos, named.str().find("     ASK[200] Val = 1.5 Size=3\n"))
        << named.str();

    // set_default hands back the previous default without freeing it.
    EXPECT_EQ(second, RT_FieldMap::set_default(nullptr));
    EXPECT_STREQ("ASK", second->get_name(200, "????"));
    EXPECT_EQ(nullptr, RT_FieldMap::set_default(second));
    // A map made without mk_default leaves the default alone.
    RT_FieldMap* other = RT_FieldMap::create(kFmaptDoc, sizeof kFmaptDoc - 1, false);
    EXPECT_EQ(second, RT_FieldMap::get_default());
    RT_FieldMap::destroy(other);
    EXPECT_EQ(second, RT_FieldMap::get_default());

    // Destroying the current default clears it; the printer shows {NOMAP}.
    RT_FieldMap::destroy(second);
    EXPECT_EQ(nullptr, RT_FieldMap::get_default());
    std::ostringstream os;
    os << msg;
    EXPECT_NE(std::string::npos, os.str().find("     {NOMAP}[200] Val = 1.5 Size=3\n")) << os.str();
}

TEST(RtFieldMap, TypesOutsideTheEnumAreKeptAsWritten) {
    const std::string doc =
        "<Field name=\"A\" id=\"1\" type=\"16\"/>\n"
        "<Field name=\"B\" id=\"2\" type=\"-1\"/>\n"
        "<Field name=\"C\" id=\"3\" type=\"70000\"/>\n";
    RT_FieldMap* map = RT_FieldMap::create(doc.data(), doc.size(), false);
    ASSERT_NE(nullptr, map);
    const int types[] = {16, -1, 70000};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(types[i], static_cast<int>(map->get_type(i + 1)));
        EXPECT_EQ(types[i], static_cast<int>(map->get_type_by_idx(unsigned(i))));
        RT_FieldMap::FieldType type = RT_FieldMap::RT_NullType;
        EXPECT_EQ(i + 1, map->get_id(std::string(1, char('A' + i)).c_str(), &type));
        EXPECT_EQ(types[i], static_cast<int>(type));
    }
    RT_FieldMap::destroy(map);
}

TEST(RtFieldMap, FilesPastTheSizeLimitAreRefused) {
    qv_test::TempDir dir;
    // One byte past the default limit, without a line break: refused before
    // any of it is scanned, rather than loaded as an empty map.
    const std::string big = dir.str() + "/big.xml";
    std::filesystem::resize_file(fmapt_write(dir, "big.xml", ""),
                                 RT_FieldMap::DEFAULT_MAX_FILE_SIZE + 1);
    EXPECT_EQ(RT_FieldMap::DEFAULT_MAX_FILE_SIZE, RT_FieldMap::max_file_size());
    qv_test::LogCapture log;
    EXPECT_EQ(nullptr, RT_FieldMap::create(big.c_str(), false));
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("RT_FieldMap: " + big + " is larger than 16777216 bytes; not loaded", log.lines()[0]);
    // An endless source costs no more than the limit.
    EXPECT_EQ(nullptr, RT_FieldMap::create("/dev/zero", false));

    // The limit is a setting: a file of exactly the limit loads; one byte
    // more is refused with RT_E_LIMIT and the map keeps what it had.
    const std::string doc = kFmaptDoc;
    const std::string path = fmapt_write(dir, "fields.xml", doc);
    EXPECT_EQ(RT_FieldMap::DEFAULT_MAX_FILE_SIZE, RT_FieldMap::set_max_file_size(doc.size()));
    RT_FieldMap* map = RT_FieldMap::create(path.c_str(), false);
    ASSERT_NE(nullptr, map);
    EXPECT_EQ(4u, map->count());
    RT_FieldMap::set_max_file_size(doc.size() - 1);
    EXPECT_EQ(vorn::RT_E_LIMIT, map->append(path.c_str()));
    EXPECT_EQ(4u, map->count());
    // 0 restores the default.
    EXPECT_EQ(doc.size() - 1, RT_FieldMap::set_max_file_size(0));
    EXPECT_EQ(RT_FieldMap::DEFAULT_MAX_FILE_SIZE, RT_FieldMap::max_file_size());
    RT_FieldMap::destroy(map);
}
