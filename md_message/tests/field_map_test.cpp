// Field dictionary: text and XML loaders, default search, indexes, lookups,
// and the process-wide lifecycle (each case runs in a process of its own).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MD/MD_FieldMap.h"
#include "qv_test_util.h"

namespace {

using MD::MD_FieldMap;
using qv_test::ScopedEnv;
using qv_test::TempDir;
namespace DT = MD::DATATYPES;

// A temporary directory that CONFIG_PATH names for the object's lifetime.
struct FieldMapConfigDir : TempDir {
    // The TempDir base is constructed before this member, so str() already names the directory
    // when the variable is set. Destruction runs the other way round: the variable's guard goes
    // first, then the directory.
    ScopedEnv env{"CONFIG_PATH", str()};
};

// Expects `call` to throw E with exactly `text`.
template <typename E, typename F>
void expect_throw_text(F call, const std::string& text) {
    // Only E and types derived from it are caught here. An exception of another type passes
    // through and fails the test in gtest, so a wrong type cannot be mistaken for a wrong text.
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// The three strings are pasted in without escaping, so callers must pass text free of XML markup
// characters. Code stays a string so that tests can supply values that are not plain numbers, such
// as "12abc".
std::string xml_entry(const std::string& name, const std::string& code, const std::string& type) {
    return "<Entry><Name>" + name + "</Name><Code>" + code + "</Code><Type>" + type +
           "</Type></Entry>";
}

// The root element's name is arbitrary, while the FieldDefinition child is what the loader needs.
// Passing an empty string gives a FieldDefinition with no children, which still loads
// successfully.
std::string xml_doc(const std::string& entries) {
    return "<?xml version=\"1.0\"?>\n<AnyRoot><FieldDefinition>" + entries +
           "</FieldDefinition></AnyRoot>\n";
}

// The configuration directory is empty, so the search triggered by the first instance() finds
// nothing. The result is a usable empty dictionary, not a null pointer or an exception.
TEST(FieldMap, NoCandidateFileGivesEmptyDictionary) {
    FieldMapConfigDir config;
    MD_FieldMap* dictionary = MD_FieldMap::instance();
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(MD_FieldMap::instance(), dictionary);
    EXPECT_EQ(dictionary->size(), 0u);
    EXPECT_EQ(dictionary->max_id(), 0);
    EXPECT_EQ(dictionary->max_compact(), 0);
    EXPECT_TRUE(dictionary->begin() == dictionary->end());
    // These are the lowest id, an ordinary one and the highest a 16-bit id can hold. Id 0 matters
    // most: max_id() is 0 for an empty dictionary, which must not be read as "id 0 is present".
    for (unsigned id : {0u, 1u, 65535u}) {
        EXPECT_TRUE(dictionary->findById(static_cast<MD::FIELDS::FieldID>(id)) ==
                    dictionary->end());
        EXPECT_THROW(dictionary->idToType(static_cast<MD::FIELDS::FieldID>(id)), std::domain_error);
    }
    // Compact number 0 is the first one handed out, so it too must miss while nothing is loaded.
    EXPECT_TRUE(dictionary->findByCompact(0) == dictionary->end());
}

// Four records go in and two are stored: B repeats id 5, which A already holds, and C has a type
// name the loader does not know.
TEST(FieldMap, TextLoadKeepsFirstIdAndCountsCompactNumbers) {
    FieldMapConfigDir config;
    config.write("field_map.txt", "A 5 INT\nB 5 STRING\nC 7 NOSUCHTYPE\nD 9 CHAR\n");

    // Capturing has to begin before instance(), because the load and its message happen inside
    // that first call.
    testing::internal::CaptureStderr();
    MD_FieldMap* dictionary = MD_FieldMap::instance();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unrecognized type name for C: NOSUCHTYPE\n");

    EXPECT_EQ(dictionary->size(), 2u);
    EXPECT_EQ(dictionary->max_id(), 9);
    // max_compact() is a count, one past the highest number handed out: D holds 2, so the result
    // is 3. It can exceed size(), since a record that is not stored can still use up a number.
    EXPECT_EQ(dictionary->max_compact(), 3);

    MD_FieldMap::const_iterator a = dictionary->findById(5);
    ASSERT_TRUE(a != dictionary->end());
    EXPECT_EQ(a->name, "A");
    EXPECT_EQ(a->type, DT::INT);
    EXPECT_EQ(a->compact, 0);
    EXPECT_TRUE(dictionary->findByName("B") == dictionary->end());
    EXPECT_TRUE(dictionary->findById(7) == dictionary->end());

    MD_FieldMap::const_iterator d = dictionary->findById(9);
    ASSERT_TRUE(d != dictionary->end());
    EXPECT_EQ(d->name, "D");
    EXPECT_EQ(d->type, DT::CHAR);
    EXPECT_EQ(d->compact, 2);

    EXPECT_TRUE(dictionary->findByCompact(0) == a);
    // Number 1 was used up by a record that was not stored, so it is a gap within the range.
    // Numbers 3 and 4 below lie just past the range and beyond it; all three cases give end().
    EXPECT_TRUE(dictionary->findByCompact(1) == dictionary->end());
    EXPECT_TRUE(dictionary->findByCompact(2) == d);
    EXPECT_TRUE(dictionary->findByCompact(3) == dictionary->end());
    EXPECT_TRUE(dictionary->findByCompact(4) == dictionary->end());
    // Id 10 is one past max_id(), the first value beyond the range of loaded ids.
    EXPECT_TRUE(dictionary->findById(10) == dictionary->end());

    EXPECT_EQ(dictionary->idToType(9), DT::CHAR);
    EXPECT_EQ(dictionary->idToName(5), "A");
    EXPECT_EQ(dictionary->nameToId("D"), 9);
    EXPECT_EQ(dictionary->nameToType("A"), DT::INT);

    // Iteration yields stored records only, passing over the unused ids 0 to 4 and 6 to 8.
    std::vector<MD::FIELDS::FieldID> ids;
    for (const MD::FIELDS::field_rec& record : *dictionary) ids.push_back(record.id);
    EXPECT_EQ(ids, (std::vector<MD::FIELDS::FieldID>{5, 9}));
}

// Text is read as name, id and type separated by whitespace. The first triple that cannot be read
// ends the load, and the records before it stay.
TEST(FieldMap, TextReadingStopsAtFirstUnreadableTriple) {
    struct Case {
        const char* content;
        std::vector<std::string> names;
    };
    // In turn: "x" is no number, so C is not reached; "#" is taken as a name and "comment" fails
    // as its id; a heading line fails the same way; 70000 does not fit a 16-bit id; line breaks,
    // tabs and blanks separate equally well, and the trailing "C 3" lacks a type; an empty file
    // holds no triple.
    const Case cases[] = {
        {"A 1 INT\nB x INT\nC 3 INT\n", {"A"}},
        {"# comment\nA 1 INT\n", {}},
        {"Name Id Type\nA 1 INT\n", {}},
        {"A 1 INT\nB 70000 INT\nC 3 INT\n", {"A"}},
        {"\n\n  A\n1\n  INT B 2\tCHAR\n\nC 3", {"A", "B"}},
        {"", {}},
    };
    FieldMapConfigDir config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        std::string path = config.write("dict.txt", c.content).string();
        testing::internal::CaptureStderr();
        // In the first round no dictionary exists yet, so reload_text() also has to create it. The
        // instance() call below then returns that dictionary and does not start a load of its own.
        MD_FieldMap::reload_text(path);
        // Stopping early is silent, unlike an unknown type name, which is reported.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        MD_FieldMap* dictionary = MD_FieldMap::instance();
        std::vector<std::string> names;
        for (const MD::FIELDS::field_rec& record : *dictionary) names.push_back(record.name);
        EXPECT_EQ(names, c.names);
        // No case repeats an id among the triples that are read, so the count of compact numbers
        // equals the count of names.
        EXPECT_EQ(dictionary->max_compact(), c.names.size());
    }
}

// Two ids may carry one name. Both file orders are tried, so the outcome cannot depend on which
// line came first or last: id 10 wins over id 3 each time.
TEST(FieldMap, SharedNameLeadsToLargestId) {
    FieldMapConfigDir config;
    for (const char* content : {"SAME 10 INT\nSAME 3 CHAR\n", "SAME 3 CHAR\nSAME 10 INT\n"}) {
        SCOPED_TRACE(content);
        MD_FieldMap::reload_text(config.write("dict.txt", content).string());
        MD_FieldMap* dictionary = MD_FieldMap::instance();
        EXPECT_EQ(dictionary->size(), 2u);
        EXPECT_EQ(dictionary->nameToId("SAME"), 10);
        EXPECT_EQ(dictionary->nameToType("SAME"), DT::INT);
        // The record that loses the name lookup is still stored and can be reached through its id.
        EXPECT_EQ(dictionary->idToName(3), "SAME");
    }
}

// The id and name conversions throw where the find functions return end(). The exact texts are
// compared, so changing a message breaks this test.
TEST(FieldMap, LookupErrorsCarryExactTexts) {
    FieldMapConfigDir config;
    config.write("field_map.txt", "A 5 INT\n");
    MD_FieldMap* dictionary = MD_FieldMap::instance();
    // With 5 as the only id, 4 is an unused id below max_id() and 6, tried next, lies above it.
    // Both must end in the same exception.
    expect_throw_text<std::domain_error>([&] { dictionary->idToType(4); },
                                         "Invalid id passed to MD_FieldMap::idToType()");
    expect_throw_text<std::domain_error>([&] { dictionary->idToType(6); },
                                         "Invalid id passed to MD_FieldMap::idToType()");
    expect_throw_text<std::domain_error>([&] { dictionary->idToName(6); },
                                         "Invalid id passed to MD_FieldMap::idToName()");
    // Names are compared with case: "a" does not find "A".
    expect_throw_text<std::domain_error>([&] { dictionary->nameToId("a"); },
                                         "Invalid id passed to MD_FieldMap::nameToId()");
    expect_throw_text<std::domain_error>([&] { dictionary->nameToType("B"); },
                                         "Invalid id passed to MD_FieldMap::nameToType()");
    EXPECT_TRUE(dictionary->findByName("a") == dictionary->end());
}

// The file name outranks the directory. Each name is tried in all listed directories before the
// next name gets a turn, in the order field_map.txt, message/field_map.txt, FieldDefinition.xml.
TEST(FieldMap, DefaultSearchTriesEachNameAlongTheWholeList) {
    TempDir first, last;
    ScopedEnv env("CONFIG_PATH", first.str() + ":" + last.str());
    first.write("FieldDefinition.xml", xml_doc(xml_entry("FROM_XML", "1", "INT")));
    first.write("message/field_map.txt", "FROM_MESSAGE 1 INT\n");
    last.write("field_map.txt", "FROM_LAST 1 INT\n");

    // The match is in the last directory, yet it beats both files in the first one, because its
    // name is tried first.
    EXPECT_EQ(MD_FieldMap::instance()->idToName(1), "FROM_LAST");
    std::filesystem::remove(last.path() / "field_map.txt");
    // An empty path makes reload() run the default search again. Without this call the dictionary
    // would keep the records of the file just removed.
    MD_FieldMap::reload("");
    EXPECT_EQ(MD_FieldMap::instance()->idToName(1), "FROM_MESSAGE");
    std::filesystem::remove(first.path() / "message/field_map.txt");
    MD_FieldMap::reload("");
    // The XML file was there from the start and is used only now that neither text name exists in
    // either directory.
    EXPECT_EQ(MD_FieldMap::instance()->idToName(1), "FROM_XML");
}

// Codes are converted leniently and then reduced to 16 bits: 70000 becomes 70000 - 65536 = 4464,
// "12abc" becomes 12, " +14" becomes 14 and -1 becomes 65535. DUP therefore repeats the id of
// LETTERS and is not stored.
TEST(FieldMap, XmlLoadConvertsCodesAndSkipsUnknownTypes) {
    FieldMapConfigDir config;
    std::string path =
        config
            .write(
                "defs.xml",
                xml_doc(xml_entry("BIG", "70000", "INT") + xml_entry("LETTERS", "12abc", "CHAR") +
                        xml_entry("BAD", "13", "PRICE") + xml_entry("SPACED", " +14", "STRING") +
                        xml_entry("DUP", "12", "INT") + xml_entry("NEG", "-1", "DOUBLE")))
            .string();
    testing::internal::CaptureStderr();
    // load_file() returns 0 when it has created and filled the dictionary. A skipped record does
    // not turn the load into a failure.
    ASSERT_EQ(MD_FieldMap::load_file(path), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized type name for BAD: PRICE skipping field record\n");

    MD_FieldMap* dictionary = MD_FieldMap::instance();
    EXPECT_EQ(dictionary->size(), 4u);
    // BIG, LETTERS, SPACED, DUP and NEG draw the numbers 0 to 4. BAD draws none, because its type
    // is rejected before a number is taken.
    EXPECT_EQ(dictionary->max_compact(), 5);
    EXPECT_EQ(dictionary->max_id(), 65535);
    struct Expected {
        MD::FIELDS::FieldID id;
        const char* name;
        DT::TypeID type;
        MD::FIELDS::CompactID compact;
    };
    for (const Expected& e :
         {Expected{4464, "BIG", DT::INT, 0}, Expected{12, "LETTERS", DT::CHAR, 1},
          Expected{14, "SPACED", DT::STRING, 2}, Expected{65535, "NEG", DT::DOUBLE, 4}}) {
        SCOPED_TRACE(e.name);
        MD_FieldMap::const_iterator found = dictionary->findById(e.id);
        ASSERT_TRUE(found != dictionary->end());
        EXPECT_EQ(found->name, e.name);
        EXPECT_EQ(found->type, e.type);
        EXPECT_EQ(found->compact, e.compact);
        // Both indexes must lead to the same stored record, so the iterators themselves are
        // compared.
        EXPECT_TRUE(dictionary->findByCompact(e.compact) == found);
    }
    EXPECT_TRUE(dictionary->findById(13) == dictionary->end());
    // Number 3 went to DUP, whose id was already taken, so it leads nowhere.
    EXPECT_TRUE(dictionary->findByCompact(3) == dictionary->end());
}

// An entry needs a code, a type and a non-empty name.
TEST(FieldMap, XmlIncompleteEntriesAreSkipped) {
    FieldMapConfigDir config;
    // One entry lacks each part in turn, another has a Name element without text, and one element
    // is not an Entry at all.
    std::string entries =
        "<Entry><Name>NO_CODE</Name><Type>INT</Type></Entry>"
        "<Entry><Name>NO_TYPE</Name><Code>2</Code></Entry>"
        "<Entry><Code>3</Code><Type>INT</Type></Entry>"
        "<Entry><Name></Name><Code>4</Code><Type>INT</Type></Entry>"
        "<Other/>" +
        xml_entry("GOOD", "5", "INT");
    testing::internal::CaptureStderr();
    ASSERT_EQ(MD_FieldMap::load_file(config.write("defs.xml", xml_doc(entries)).string()), 0);
    // Incomplete entries are passed over without a message, in contrast to unknown type names.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    MD_FieldMap* dictionary = MD_FieldMap::instance();
    EXPECT_EQ(dictionary->size(), 1u);
    EXPECT_EQ(dictionary->nameToId("GOOD"), 5);
    // GOOD comes last in the file but gets number 0, so the skipped entries used up no compact
    // numbers.
    EXPECT_EQ(dictionary->findById(5)->compact, 0);
    EXPECT_EQ(dictionary->max_compact(), 1);
}

TEST(FieldMap, XmlWithoutEntriesIsEmpty) {
    FieldMapConfigDir config;
    // A FieldDefinition without children counts as a successful load. A document with no
    // FieldDefinition at all gives -2, as LoadFileFailuresLeaveAnEmptyDictionary shows.
    ASSERT_EQ(MD_FieldMap::load_file(config.write("defs.xml", xml_doc("")).string()), 0);
    EXPECT_EQ(MD_FieldMap::instance()->size(), 0u);
}

// load_file() works only while no dictionary exists. To change the contents later, use one of the
// reload functions or call destroy() first.
TEST(FieldMap, LoadFileOnlyCreates) {
    FieldMapConfigDir config;
    // This file would be found by the default search. The name "XML" for id 1 below proves that
    // the explicit path was used in its place.
    config.write("field_map.txt", "TEXT 1 INT\n");
    std::string path = config.write("defs.xml", xml_doc(xml_entry("XML", "1", "INT"))).string();
    ASSERT_EQ(MD_FieldMap::load_file(path), 0);
    MD_FieldMap* dictionary = MD_FieldMap::instance();
    EXPECT_EQ(dictionary->idToName(1), "XML");
    // The second call returns -1 and leaves the existing dictionary and its records as they were.
    EXPECT_EQ(MD_FieldMap::load_file(path), -1);
    EXPECT_EQ(MD_FieldMap::instance(), dictionary);
    EXPECT_EQ(dictionary->idToName(1), "XML");
}

// A failed load_file() still leaves a dictionary behind, so a caller that wants to try again must
// call destroy() first.
TEST(FieldMap, LoadFileFailuresLeaveAnEmptyDictionary) {
    struct Case {
        const char* file;
        const char* content;  // null: the file is not written
    };
    // The cases are a file that does not exist, XML that breaks off before its elements are
    // closed, and well-formed XML without a FieldDefinition. All three share one return code and
    // one message.
    const Case cases[] = {
        {"missing.xml", nullptr},
        {"malformed.xml", "<Root><FieldDefinition><Entry>"},
        {"nodefs.xml", "<Root><Other/></Root>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        FieldMapConfigDir config;
        std::string path = config.str() + "/" + c.file;
        if (c.content != nullptr) config.write(c.file, c.content);
        // The previous round left a dictionary in place, and with it load_file() would return -1
        // before looking at the new path.
        MD_FieldMap::destroy();
        testing::internal::CaptureStderr();
        EXPECT_EQ(MD_FieldMap::load_file(path), -2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Failed to load field def file: " + path + "\n");
        EXPECT_EQ(MD_FieldMap::instance()->size(), 0u);
        // The answer is -1, not -2: the empty dictionary from the failed attempt counts as
        // existing.
        EXPECT_EQ(MD_FieldMap::load_file(path), -1);
    }
}

// An empty path asks load_file() for an empty dictionary. The field_map.txt written here would
// give size 1 if the default search ran.
TEST(FieldMap, LoadFileEmptyPathCreatesEmptyDictionary) {
    FieldMapConfigDir config;
    config.write("field_map.txt", "TEXT 1 INT\n");
    EXPECT_EQ(MD_FieldMap::load_file(""), 0);
    EXPECT_EQ(MD_FieldMap::instance()->size(), 0u);
}

// Reloading replaces the contents but keeps the object, so pointers obtained from instance()
// earlier stay usable.
TEST(FieldMap, ReloadsRefillTheSameDictionary) {
    FieldMapConfigDir config;
    config.write("field_map.txt", "TEXT 1 INT\n");
    MD_FieldMap* dictionary = MD_FieldMap::instance();
    ASSERT_EQ(dictionary->size(), 1u);

    // With an empty path reload_xml() just empties the dictionary, although field_map.txt is there
    // to be found. Compare reload("") at the end of this test, which searches.
    MD_FieldMap::reload_xml("");
    EXPECT_EQ(MD_FieldMap::instance(), dictionary);
    EXPECT_EQ(dictionary->size(), 0u);
    EXPECT_EQ(dictionary->max_compact(), 0);
    EXPECT_TRUE(dictionary->findById(1) == dictionary->end());

    MD_FieldMap::reload(config.write("defs.xml", xml_doc(xml_entry("XML", "2", "FLOAT"))).string());
    EXPECT_EQ(MD_FieldMap::instance(), dictionary);
    EXPECT_EQ(dictionary->size(), 1u);
    EXPECT_EQ(dictionary->idToType(2), DT::FLOAT);

    MD_FieldMap::reload_text(config.write("other.txt", "OTHER 300 INT64\n").string());
    // The size stays 1 because the records of the XML file are dropped, not merged with the new
    // ones.
    EXPECT_EQ(dictionary->size(), 1u);
    EXPECT_EQ(dictionary->max_id(), 300);
    EXPECT_EQ(dictionary->nameToType("OTHER"), DT::INT64);
    EXPECT_TRUE(dictionary->findByName("XML") == dictionary->end());

    // Here the empty path does start the default search, which brings TEXT back from
    // field_map.txt.
    MD_FieldMap::reload("");
    EXPECT_EQ(dictionary->size(), 1u);
    EXPECT_EQ(dictionary->idToName(1), "TEXT");
}

// A failed reload does not bring the former records back: the caller gets an exception and an
// empty dictionary.
TEST(FieldMap, FailedReloadLeavesDictionaryEmpty) {
    FieldMapConfigDir config;
    config.write("field_map.txt", "TEXT 1 INT\n");
    MD_FieldMap* dictionary = MD_FieldMap::instance();
    std::string missing = config.str() + "/missing.txt";

    testing::internal::CaptureStderr();
    expect_throw_text<std::runtime_error>([&] { MD_FieldMap::reload_text(missing); },
                                          "Unable to open file: " + missing);
    // The failure is both thrown and written to standard error, with the same text plus a line
    // end.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to open file: " + missing + "\n");
    EXPECT_EQ(dictionary->size(), 0u);

    // The dictionary is filled again so that the XML failure below also starts from a loaded
    // state. Otherwise size 0 at the end would prove nothing.
    MD_FieldMap::reload("");
    ASSERT_EQ(dictionary->size(), 1u);
    testing::internal::CaptureStderr();
    expect_throw_text<std::runtime_error>([&] { MD_FieldMap::reload_xml(missing); },
                                          "Failed to load field def file: " + missing);
    // This ends the capture started above; its text is dropped because only the exception text is
    // checked for XML.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(MD_FieldMap::instance(), dictionary);
    EXPECT_EQ(dictionary->size(), 0u);
}

TEST(FieldMap, UnreadableFoundFileThrowsOnceAndIsNotRetried) {
    FieldMapConfigDir config;
    // A socket exists for the search but cannot be opened as a file.
    std::string path = config.str() + "/field_map.txt";
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is strict because strcpy() below also writes the terminating zero byte into
    // sun_path.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, path.c_str());
    // Binding a Unix socket creates an entry at the given path, which is what the search then
    // finds.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    testing::internal::CaptureStderr();
    expect_throw_text<std::runtime_error>([] { MD_FieldMap::instance(); },
                                          "Unable to open file: " + path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to open file: " + path + "\n");
    ::close(fd);

    // The dictionary stays in place, empty; the next call does not load again.
    testing::internal::CaptureStderr();
    // Closing the descriptor does not remove the socket's entry, so the path still exists. The
    // silence checked next therefore means that no second attempt was made, not that nothing was
    // found.
    MD_FieldMap* dictionary = MD_FieldMap::instance();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(dictionary, nullptr);
    EXPECT_EQ(dictionary->size(), 0u);
    // The result -1 confirms that the failed first use left a dictionary in place.
    EXPECT_EQ(MD_FieldMap::load_file(""), -1);
}

// Only destroy() makes instance() read the files again. Rewriting field_map.txt alone changes
// nothing for a dictionary that is already loaded.
TEST(FieldMap, DestroyThenInstanceLoadsAgain) {
    FieldMapConfigDir config;
    config.write("field_map.txt", "OLD 1 INT\n");
    ASSERT_EQ(MD_FieldMap::instance()->idToName(1), "OLD");
    config.write("field_map.txt", "NEW 1 INT\nMORE 2 CHAR\n");
    EXPECT_EQ(MD_FieldMap::instance()->idToName(1), "OLD");

    MD_FieldMap::destroy();
    // The second call finds no dictionary and must do nothing.
    MD_FieldMap::destroy();
    MD_FieldMap* rebuilt = MD_FieldMap::instance();
    EXPECT_EQ(rebuilt->idToName(1), "NEW");
    EXPECT_EQ(rebuilt->max_compact(), 2);

    MD_FieldMap::destroy();
    // After destroy() load_file() may create again, hence 0 and not -1. The empty path skips
    // field_map.txt, so the size is 0 although that file still holds two records.
    EXPECT_EQ(MD_FieldMap::load_file(""), 0);
    EXPECT_EQ(MD_FieldMap::instance()->size(), 0u);
}

// Eight threads race for the first instance() call. All must get the same pointer, and none may
// see the dictionary before its load is complete.
TEST(FieldMap, ConcurrentFirstUseSeesOneLoadedDictionary) {
    FieldMapConfigDir config;
    std::string content;
    // Two thousand records with distinct ids make the load long enough for threads to overlap. A
    // pointer handed out too early would show up as a size below 2000.
    for (int i = 0; i < 2000; ++i)
        content += "F" + std::to_string(i) + " " + std::to_string(i) + " INT\n";
    config.write("field_map.txt", content);

    // Both vectors get their full length before the threads start, and each thread writes only to
    // its own element, so no lock is needed.
    std::vector<MD_FieldMap*> seen(8, nullptr);
    std::vector<std::size_t> sizes(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
        // The index is captured by value because the loop changes t while threads are running.
        threads.emplace_back([&, t] {
            seen[t] = MD_FieldMap::instance();
            sizes[t] = seen[t]->size();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t t = 0; t < seen.size(); ++t) {
        EXPECT_EQ(seen[t], seen[0]);
        EXPECT_EQ(sizes[t], 2000u);
    }
}

// A dictionary may list every id 0..65535: all 65,536 records are taken,
// each with its own compact number. A further one is refused with one
// standard-error line and ends the load (the counter must not wrap, or
// records would share compact numbers).
void expect_all_ids_and_no_more(const std::string& file, const std::string& content) {
    FieldMapConfigDir config;
    config.write(file, content);
    testing::internal::CaptureStderr();
    MD_FieldMap* dictionary = MD_FieldMap::instance();
    // The message names the file as the search put it together, directory, slash and name, and it
    // appears once although the callers supply four records too many.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Too many field records in " + config.str() + "/" + file + "\n");
    // The count 65536 itself does not fit in 16 bits, so max_compact() has to be wider than the
    // compact numbers it counts.
    EXPECT_EQ(dictionary->max_compact(), 65536u);
    EXPECT_EQ(dictionary->size(), 65536u);
    EXPECT_EQ(dictionary->max_id(), 65535);
    EXPECT_EQ(dictionary->idToName(65535), "F65535");
    EXPECT_EQ(dictionary->idToName(0), "F0");
    for (const MD::FIELDS::field_rec& record : *dictionary) {
        // The callers list the ids in ascending order from 0, so record number n has both id n and
        // compact number n. ASSERT leaves at the first mismatch and avoids tens of thousands of
        // repeated failures.
        ASSERT_EQ(record.compact, record.id);
        ASSERT_TRUE(dictionary->findByCompact(record.compact)->id == record.id);
    }
}

// The last four of the 65,540 lines reuse ids 0 to 3 by way of the remainder. A written id of
// 65536 would end the text load silently as an unreadable triple, and the limit on records would
// not be reached.
TEST(FieldMap, EveryIdOfATextDictionaryAndNoMore) {
    std::string content;
    for (unsigned i = 0; i < 65540; ++i)
        content += "F" + std::to_string(i) + " " + std::to_string(i % 65536) + " CHAR\n";
    expect_all_ids_and_no_more("field_map.txt", content);
}

TEST(FieldMap, EveryIdOfAnXmlDictionaryAndNoMore) {
    std::string entries;
    // The codes run on past 65535 without a remainder, since the XML loader reduces them itself:
    // 65536 would become id 0.
    for (unsigned i = 0; i < 65540; ++i)
        entries += xml_entry("F" + std::to_string(i), std::to_string(i), "CHAR");
    expect_all_ids_and_no_more("FieldDefinition.xml", xml_doc(entries));
}

}  // namespace
