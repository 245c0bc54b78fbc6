// Field dictionary against hostile files: what is not a regular file, XML
// nested deeper than a dictionary needs (with the constructs that hide end
// tags from a careless count), a file another process holds a lease on, a
// process with one descriptor left, and ids that are no unsigned decimal
// numbers. Every refusal is the loader's own error, never a crash or another
// exception.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "MD/MD_FieldMap.h"
#include "MD/MD_TypeMap.h"
#include "qv_descriptor_table.h"
#include "qv_lease_holder.h"
#include "qv_test_util.h"

namespace {

using MD::MD_FieldMap;
using qv_test::ScopedEnv;
using qv_test::TempDir;

struct ConfigDir : TempDir {
    ScopedEnv env{"CONFIG_PATH", str()};
};

// Runs `call`, expecting std::runtime_error with `text`, and `text` and a
// line end on standard error.
template <typename F>
void expect_load_error(F call, const std::string& text) {
    testing::internal::CaptureStderr();
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), text + "\n");
}

// load_file on a fresh dictionary: its result and its standard error output.
void expect_load_file(const std::string& path, int result, const std::string& errors) {
    MD_FieldMap::destroy();
    testing::internal::CaptureStderr();
    EXPECT_EQ(MD_FieldMap::load_file(path), result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), errors);
}

std::string text_error(const std::string& path) { return "Unable to open file: " + path; }
std::string xml_error(const std::string& path) { return "Failed to load field def file: " + path; }

TEST(FieldMapHostile, FoundFileThatIsNoRegularFileIsRefused) {
    struct Case {
        const char* name;
        bool fifo;  // else a directory
        bool xml;
    };
    const Case cases[] = {
        {"field_map.txt", false, false},      {"message/field_map.txt", false, false},
        {"FieldDefinition.xml", false, true}, {"field_map.txt", true, false},
        {"FieldDefinition.xml", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.fifo ? " (FIFO)" : " (directory)"));
        ConfigDir config;
        const std::filesystem::path path = config.path() / c.name;
        std::filesystem::create_directories(path.parent_path());
        if (c.fifo)
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else
            std::filesystem::create_directory(path);
        MD_FieldMap::destroy();
        const std::string shown = config.str() + "/" + c.name;
        expect_load_error([] { MD_FieldMap::instance(); },
                          c.xml ? xml_error(shown) : text_error(shown));
        EXPECT_EQ(MD_FieldMap::instance()->size(), 0u);
    }
}

// A one-field dictionary in each format, with the reload that reads it.
struct DictionaryFile {
    const char* name;
    const char* text;
    void (*reload)(const std::string&);
};
const DictionaryFile kDictionaryFiles[] = {
    {"dictionary.txt", "A 1 INT\n", MD_FieldMap::reload_text},
    {"dictionary.xml",
     "<R><FieldDefinition><Entry><Name>A</Name><Code>1</Code><Type>INT</Type></Entry>"
     "</FieldDefinition></R>",
     MD_FieldMap::reload_xml},
};

// The names and ids of the loaded dictionary.
std::vector<std::string> loaded_records() {
    std::vector<std::string> records;
    for (const MD::FIELDS::field_rec& r : *MD_FieldMap::instance())
        records.push_back(r.name + " " + std::to_string(r.id));
    return records;
}

// Another process holds a write lease on the dictionary and gives it up
// 200 ms after the load's open starts the break, or gives it up and takes it
// back at once on every break: the file is busy, not unopenable, and is
// loaded once the lease is given up.
TEST(FieldMapHostile, LeasedFileIsLoadedOnceTheLeaseIsGivenUp) {
    for (const bool retake : {false, true}) {
        for (const DictionaryFile& c : kDictionaryFiles) {
            SCOPED_TRACE(std::string(c.name) + (retake ? ", lease taken back" : ""));
            ConfigDir dir;
            const std::string path = dir.write(c.name, c.text).string();
            qv_test::LeaseHolder lease(path.c_str(), F_WRLCK, retake);
            if (lease.error() == EINVAL) GTEST_SKIP() << "no file leases on " << dir.str();
            ASSERT_EQ(0, lease.error()) << "F_SETLEASE: " << strerror(lease.error());
            std::future<bool> released;
            if (!retake)
                released =
                    std::async(std::launch::async, [&] { return lease.release_after_break(200); });
            testing::internal::CaptureStderr();
            EXPECT_NO_THROW(c.reload(path));
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            if (!retake) {
                EXPECT_TRUE(released.get());
            }
            EXPECT_EQ(loaded_records(), std::vector<std::string>{"A 1"});
        }
    }
}

// With one descriptor left the file still loads: the open of a regular file
// through a second descriptor falls back to the open by name.
TEST(FieldMapHostile, FileIsLoadedWithOneDescriptorLeft) {
    for (const DictionaryFile& c : kDictionaryFiles) {
        SCOPED_TRACE(c.name);
        ConfigDir dir;
        const std::string path = dir.write(c.name, c.text).string();
        // Loaded once before: the undefined-behaviour checker's first look at
        // a dynamic type opens a pipe, which a full table would refuse.
        c.reload(path);
        MD_FieldMap::destroy();
        testing::internal::CaptureStderr();
        {
            qv_test::DescriptorsLeftFree table(1);
            ASSERT_TRUE(table.ok());
            EXPECT_NO_THROW(c.reload(path));
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(loaded_records(), std::vector<std::string>{"A 1"});
    }
}

TEST(FieldMapHostile, DirectoryGivenByNameIsRefused) {
    ConfigDir config;
    config.write("field_map.txt", "A 1 INT\n");
    const std::string dir = config.str();
    MD_FieldMap* dictionary = MD_FieldMap::instance();
    ASSERT_EQ(dictionary->size(), 1u);

    expect_load_error([&] { MD_FieldMap::reload_text(dir); }, text_error(dir));
    EXPECT_EQ(dictionary->size(), 0u);
    expect_load_error([&] { MD_FieldMap::reload_xml(dir); }, xml_error(dir));
    expect_load_error([&] { MD_FieldMap::reload(dir); }, xml_error(dir));

    expect_load_file(dir, -2, xml_error(dir) + "\n");
    EXPECT_EQ(MD_FieldMap::instance()->size(), 0u);
}

TEST(FieldMapHostile, TextIdWithASignEndsTheReading) {
    ConfigDir config;
    for (const char* id : {"-1", "-0", "-65535"}) {
        SCOPED_TRACE(id);
        const std::string content = std::string("A 1 INT\nB ") + id + " CHAR\nC 3 INT\n";
        MD_FieldMap::reload_text(config.write("dict.txt", content).string());
        MD_FieldMap* dictionary = MD_FieldMap::instance();
        EXPECT_EQ(dictionary->size(), 1u);
        EXPECT_EQ(dictionary->max_id(), 1);
        EXPECT_TRUE(dictionary->findById(65535) == dictionary->end());
        EXPECT_TRUE(dictionary->findByName("B") == dictionary->end());
    }
}

// The id is one token of decimal digits (a '+' before them allowed) up to
// 65535; any other token ends the reading there, silently. A token of digits
// and more is no id followed by a type name.
TEST(FieldMapHostile, TextIdIsOneTokenOfDecimalDigits) {
    struct Case {
        std::string content;
        std::vector<std::string> records;  // "name id type", ascending ids
        std::string errors;
    };
    const Case cases[] = {
        {"A 1 INT\nX 5INT\nC 3 INT\n", {"A 1 INT"}, ""},
        {"A 1 INT\nX 12abc INT\nC 3 INT\n", {"A 1 INT"}, ""},
        {"A 1 INT\nY 0x8 INT\nC 3 INT\n", {"A 1 INT"}, ""},
        {"A 1 INT\nB 1.5 INT\nC 3 INT\n", {"A 1 INT"}, ""},
        {"A 1 INT\nB + INT\nC 3 INT\n", {"A 1 INT"}, ""},
        {"A 1 INT\nB ++2 INT\nC 3 INT\n", {"A 1 INT"}, ""},
        {"A 1 INT\nB 65536 INT\nC 3 INT\n", {"A 1 INT"}, ""},
        {std::string("A 1 INT\nB 2") + '\0' + " INT\nC 3 INT\n", {"A 1 INT"}, ""},
        {"P +7 INT\nM 65535 CHAR\nZ 0009 SHORT\n", {"P 7 INT", "Z 9 SHORT", "M 65535 CHAR"}, ""},
        {"A 1 INT\nX 12 abc\nQ 4 PRICE\nC 3 INT\n",
         {"A 1 INT", "C 3 INT"},
         "Unrecognized type name for X: abc\nUnrecognized type name for Q: PRICE\n"},
    };
    ConfigDir config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const std::string path = config.write("dict.txt", c.content).string();
        testing::internal::CaptureStderr();
        MD_FieldMap::reload_text(path);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.errors);
        MD_FieldMap* dictionary = MD_FieldMap::instance();
        MD::MD_TypeMap* types = MD::MD_TypeMap::instance();
        std::vector<std::string> records;
        for (const MD::FIELDS::field_rec& r : *dictionary)
            records.push_back(r.name + " " + std::to_string(r.id) + " " +
                              types->findById(r.type)->first);
        EXPECT_EQ(records, c.records);
    }
}

// A dictionary with one entry, followed inside the root by `levels` nested
// elements, each opened by `open` (which may hide an end tag from a careless
// count). The parser sees 1 + levels levels.
std::string nested_document(const std::string& open, std::size_t levels) {
    std::string doc =
        "<?xml version=\"1.0\"?>\n<R><FieldDefinition><Entry><Name>OK</Name><Code>1</Code>"
        "<Type>INT</Type></Entry></FieldDefinition>";
    doc.reserve(doc.size() + levels * (open.size() + 4) + 8);
    for (std::size_t i = 0; i < levels; ++i) doc += open;
    for (std::size_t i = 0; i < levels; ++i) doc += "</a>";
    return doc + "</R>\n";
}

TEST(FieldMapHostile, XmlNestedDeeperThanSixtyFourLevelsIsRefused) {
    const std::vector<std::string> openers = {
        "<a>",
        "<a><!-- </a> -->",
        "<a x=\"</a></a>\" y='/>'>",
        "<a><![CDATA[</a>]]>",
        "<a>\xE0</a>",  // a UTF-8 lead byte takes the "</" of the end tag as text
        "<a><?xml version=\"></a>\"?>",
    };
    ConfigDir config;
    const std::string path = config.str() + "/defs.xml";
    for (const std::string& open : openers) {
        SCOPED_TRACE(open);
        config.write("defs.xml", nested_document(open, 63));
        expect_load_file(path, 0, "");
        EXPECT_EQ(MD_FieldMap::instance()->nameToId("OK"), 1);

        config.write("defs.xml", nested_document(open, 64));
        expect_load_file(path, -2, xml_error(path) + "\n");
        EXPECT_EQ(MD_FieldMap::instance()->size(), 0u);
    }
}

TEST(FieldMapHostile, XmlNestedTwoHundredThousandLevelsIsRefused) {
    ConfigDir config;
    const std::string path =
        config.write("FieldDefinition.xml", nested_document("<a>", 200000)).string();
    expect_load_error([] { MD_FieldMap::instance(); }, xml_error(path));
    expect_load_error([&] { MD_FieldMap::reload_xml(path); }, xml_error(path));
    // Unterminated, as a truncated or hostile file would be.
    std::string open;
    for (int i = 0; i < 200000; ++i) open += "<a>";
    config.write("FieldDefinition.xml", open);
    expect_load_error([&] { MD_FieldMap::reload_xml(path); }, xml_error(path));
}

}  // namespace
