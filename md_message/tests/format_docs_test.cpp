// The worked example of docs/field_dictionary_format.md, loaded from the page
// itself: the search order, the text and XML forms, and the encoding
// preference file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MD/MD_FieldMap.h"
#include "MD/MD_Message.h"
#include "qv_doc_blocks.h"
#include "qv_test_util.h"

namespace {

using MD::MD_FieldMap;
namespace DT = MD::DATATYPES;

// The members are plain unsigned so that test rows can hold bare numbers; expect_records() casts
// them to the narrower types for the lookups.
struct Expected {
    const char* name;
    unsigned id;
    unsigned type;
    unsigned compact;
};

// The loop checks only the rows it is given, so the size comparison in front of it is what catches
// extra records. The ASSERT leaves this helper only, and the calling test goes on.
void expect_records(const MD_FieldMap& dictionary, const std::vector<Expected>& records) {
    EXPECT_EQ(records.size(), dictionary.size());
    for (const Expected& e : records) {
        SCOPED_TRACE(e.name);
        MD_FieldMap::const_iterator it =
            dictionary.findById(static_cast<MD::FIELDS::FieldID>(e.id));
        ASSERT_TRUE(it != dictionary.end());
        EXPECT_EQ(e.name, it->name);
        EXPECT_EQ(e.type, it->type);
        EXPECT_EQ(e.compact, it->compact);
        EXPECT_TRUE(dictionary.findByCompact(static_cast<MD::FIELDS::CompactID>(e.compact)) == it);
    }
}

TEST(FormatDocs, FieldDictionaryExample) {
    // The blocks are taken by position: text dictionary, XML dictionary, preference file. Adding
    // or reordering blocks on the page breaks this test, and the ASSERT below keeps the indexing
    // in range.
    const std::vector<std::string> blocks = qv_test::doc_blocks("field_dictionary_format.md");
    ASSERT_EQ(3u, blocks.size());
    const std::string& text_file = blocks[0];
    const std::string& xml_file = blocks[1];
    const std::string& preference = blocks[2];

    qv_test::TempDir a, b;
    const std::string xml_path = a.write("FieldDefinition.xml", xml_file).string();
    a.write("message/preferred.conf", preference);
    b.write("field_map.txt", text_file);
    // The directory with the XML file comes first, so the text file can win only by its name.
    qv_test::ScopedEnv path("CONFIG_PATH", a.str() + ":" + b.str());

    // The text file in the second directory wins over the XML in the first.
    testing::internal::CaptureStderr();
    MD_FieldMap* dictionary = MD_FieldMap::instance();
    EXPECT_EQ("Unrecognized type name for VOLUME: PRICE\n", testing::internal::GetCapturedStderr());
    // The numbers jump from 2 to 4 because 3 went to a record that was not stored. That also makes
    // max_compact() 6 for five records.
    expect_records(*dictionary, {{"SYMBOL", 3, DT::STRING, 0},
                                 {"BID", 22, DT::DOUBLE, 1},
                                 {"ASK", 25, DT::DOUBLE, 2},
                                 {"TRDTIM", 379, DT::DATETIME, 4},
                                 {"LAST", 6, DT::DOUBLE, 5}});
    // The page gives type numbers as well as names, so they are pinned here as literals.
    EXPECT_EQ(5, DT::DOUBLE);
    EXPECT_EQ(6, DT::STRING);
    EXPECT_EQ(20, DT::DATETIME);
    EXPECT_EQ(379, dictionary->max_id());
    EXPECT_EQ(6, dictionary->max_compact());
    EXPECT_TRUE(dictionary->findByName("HIGH") == dictionary->end());
    EXPECT_TRUE(dictionary->findByCompact(3) == dictionary->end());

    testing::internal::CaptureStderr();
    MD_FieldMap::reload_xml(xml_path);
    EXPECT_EQ("Unrecognized type name for VOLUME: PRICE skipping field record\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(2, DT::INT);
    // Numbering starts again at 0 on a reload. VOLUME draws no number, which leaves 2 for LOTS.
    expect_records(
        *dictionary,
        {{"SYMBOL", 3, DT::STRING, 0}, {"BID", 22, DT::DOUBLE, 1}, {"LOTS", 12, DT::INT, 2}});

    // CONFIG_PATH still lists directory a, where the third block was written as
    // message/preferred.conf. That text must lead to a MINT message.
    std::unique_ptr<MD::MD_Message> preferred = MD::MD_Message::createPreferred(false);
    ASSERT_NE(nullptr, preferred);
    EXPECT_EQ(MD::PROTOCOLS::MINT, preferred->protocol());
}

}  // namespace
