// Simple XML scanner: the element sequence for tags, attributes, text and
// closing tags, tags and text spread over lines, skipped lines, long lines
// read whole, the last element at the end of input, read errors, and the
// element's attribute loading, lookup and printing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/text/vorn_SimpleXMLParser.h"

namespace {

// A vector of pairs, not a map, so a comparison also checks the order of the attributes and keeps
// repeated names: the input a=1 a=2 must give two entries.
typedef std::vector<std::pair<std::string, std::string>> Attrs;

// Holds a copy of an element's name, text and attributes, with equality and printing of its own,
// so that a whole scan can be compared with one EXPECT_EQ.
struct Elem {
    std::string name;
    std::string text;
    Attrs attrs;
    bool operator==(const Elem& o) const {
        return name == o.name && text == o.text && attrs == o.attrs;
    }
};

// Used by gtest when a comparison fails. The bars and brackets make blanks visible: the text "
// tail" after a closing tag prints as {/a | tail|}.
std::ostream& operator<<(std::ostream& os, const Elem& e) {
    os << "{" << e.name << " |" << e.text << "|";
    for (const auto& a : e.attrs) os << " [" << a.first << "]=[" << a.second << "]";
    return os << "}";
}

// Reads elements until the parser returns false and copies each into a new Elem, because e is
// filled again by the next call. The checks are EXPECT, not ASSERT, since ASSERT cannot be used in
// a function that returns a value.
std::vector<Elem> scan(const std::string& text) {
    vorn::SimpleXMLParser p;
    EXPECT_EQ(p.open_string(text), 0);
    std::vector<Elem> out;
    vorn::SimpleXMLElement e;
    while (p.get_next_element(e)) out.push_back({e.name, e.text, e.attributes});
    EXPECT_FALSE(p.get_next_element(e));  // and stays at the end
    EXPECT_FALSE(p.failed());
    return out;
}

struct Case {
    const char* what;
    std::string input;
    std::vector<Elem> expected;
};

TEST(SimpleXMLParser, ElementSequences) {
    const std::string l300(300, 'v');
    // The 9 counts the characters around the value, six in <t v=" and three in "/>, which leaves
    // 254 - 9 = 245 for the value. The expected row below repeats that 245, so both must change
    // together.
    const std::string l254 = "<t v=\"" + std::string(254 - 9, 'w') + "\"/>";
    ASSERT_EQ(l254.size(), 254u);
    // A slash before '>' is dropped only after a quoted value: <empty/> is named "empty/" and b=2/
    // has the value "2/". Closing tags come back as elements of their own, such as "/a". Line
    // breaks vanish without leaving a blank, so "a=1\nb=2" reads as a with the value "1b=2". A '#'
    // skips a line only in its first column; with blanks before it, the tag on that line is still
    // read.
    const std::vector<Case> cases = {
        {"self-closing tag, mixed quotes",
         "<field name=\"a b\" type='int' id=\"3\"/>\n",
         {{"field", "", {{"name", "a b"}, {"type", "int"}, {"id", "3"}}}}},
        {"self-closing tag without attributes", "<empty/>", {{"empty/", "", {}}}},
        {"unquoted last value keeps the slash",
         "<x a=\"1\" b=2/>",
         {{"x", "", {{"a", "1"}, {"b", "2/"}}}}},
        {"text then closing tag",
         "<a k=v>hello</a> tail\n<b/>",
         {{"a", "hello", {{"k", "v"}}}, {"/a", " tail", {}}, {"b/", "", {}}}},
        {"tag over two lines with a blank", "<t a=1\n b=2>", {{"t", "", {{"a", "1"}, {"b", "2"}}}}},
        {"tag over two lines without a blank", "<t a=1\nb=2>", {{"t", "", {{"a", "1b=2"}}}}},
        {"text over two lines", "<t>ab\ncd</t>", {{"t", "abcd", {}}, {"/t", "", {}}}},
        {"comment", "<!-- a=b -->", {{"!--", "", {{"a", "b"}}}}},
        {"declaration", "<?xml version=\"1.0\"?>", {{"?xml", "", {{"version", "1.0"}}}}},
        {"blanks around equals, empty value at end",
         "<t a = \"1\" b=>",
         {{"t", "", {{"a", "1"}, {"b", ""}}}}},
        {"a word without equals ends the loading", "<t a=1 lonely>", {{"t", "", {{"a", "1"}}}}},
        {"inner blanks in a name",
         "<t a=1 odd name=2>",
         {{"t", "", {{"a", "1"}, {"odd name", "2"}}}}},
        {"unterminated quote takes the rest", "<t a=\"1 b=2>", {{"t", "", {{"a", "1 b=2"}}}}},
        {"first '>' ends the tag, also in quotes",
         "<t a=\"x>y\">z",
         {{"t", "y\">z", {{"a", "x"}}}}},
        {"duplicates kept", "<t a=1 a=2>", {{"t", "", {{"a", "1"}, {"a", "2"}}}}},
        {"text outside tags skipped", "junk\nmore <a>x", {{"a", "x", {}}}},
        {"comment and empty lines skipped",
         "#<skip/>\n\n  #<kept/>\n<b/>",
         {{"kept/", "", {}}, {"b/", "", {}}}},
        {"tag left open is dropped", "<a/><b c=1", {{"a/", "", {}}}},
        {"leading blanks in the tag", "<  name x=1>", {{"name", "", {{"x", "1"}}}}},
        {"line of 254 characters",
         l254 + "\n<n/>",
         {{"t", "", {{"v", std::string(245, 'w')}}}, {"n/", "", {}}}},
        {"line of 300 characters read whole",
         "<t v=\"" + l300 + "\">" + l300 + "\n<n/>",
         {{"t", l300, {{"v", l300}}}, {"n/", "", {}}}},
        {"nothing", "", {}},
    };
    // The row's description is printed on failure, and EXPECT lets the remaining rows run.
    for (const Case& c : cases) EXPECT_EQ(scan(c.input), c.expected) << c.what;
}

TEST(SimpleXMLParser, LastElementAtEndOfInputIsReturnedOnce) {
    vorn::SimpleXMLParser p;
    // The length is passed explicitly: 3 for <a>, 4 for tail, 3 for <b> and 4 for more make 14. No
    // line break or further tag follows the last text, so only the end of the input can complete
    // element b.
    ASSERT_EQ(p.open_c_str("<a>tail<b>more", 14), 0);
    vorn::SimpleXMLElement e;
    ASSERT_TRUE(p.get_next_element(e));
    EXPECT_EQ(e.name, "a");
    EXPECT_EQ(e.text, "tail");
    ASSERT_TRUE(p.get_next_element(e));
    EXPECT_EQ(e.name, "b");
    EXPECT_EQ(e.text, "more");
    EXPECT_FALSE(p.get_next_element(e));
    // The call that returns false must also empty the element; otherwise "b" from the call before
    // would still be there.
    EXPECT_TRUE(e.name.empty());
    EXPECT_FALSE(p.get_next_element(e));
}

TEST(SimpleXMLParser, OpenFilesAndReopen) {
    vorn::SimpleXMLParser p;
    vorn::SimpleXMLElement e;
    EXPECT_FALSE(p.get_next_element(e));  // before any open
    // A failed open returns -1 and leaves the parser with nothing to read, so the next call
    // returns false just as it does before any open.
    EXPECT_EQ(p.open("/nonexistent/dir/file.xml"), -1);
    EXPECT_FALSE(p.get_next_element(e));

    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/qv_xml_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string body = "<map id=\"1\">\n<entry key='k'/>\n";
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    // The parser opens the file by its path, so this descriptor is needed only for writing the
    // content.
    close(fd);
    ASSERT_EQ(p.open(path), 0);
    ASSERT_TRUE(p.get_next_element(e));
    EXPECT_EQ(e.name, "map");
    ASSERT_TRUE(p.get_next_element(e));
    // The slash is gone here because a quoted value stands before it, while "again/" below keeps
    // its slash for want of attributes.
    EXPECT_EQ(e.name, "entry");
    EXPECT_FALSE(p.get_next_element(e));
    // Removing the name is possible even if the parser still has the file open, since POSIX keeps
    // the data until the last descriptor is closed.
    unlink(path);

    // A new open starts over.
    ASSERT_EQ(p.open_string("<again/>"), 0);
    ASSERT_TRUE(p.get_next_element(e));
    EXPECT_EQ(e.name, "again/");
}

TEST(SimpleXMLParser, ReadErrorIsLoggedAndReported) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    vorn::SimpleXMLParser p;
    ASSERT_EQ(p.open("/tmp"), 0);  // a directory opens but cannot be read
    vorn::SimpleXMLElement e;
    // A read error looks like the normal end of input to this call. Only failed() tells the two
    // apart, so a caller that needs the complete input has to ask it after the loop.
    EXPECT_FALSE(p.get_next_element(e));
    EXPECT_TRUE(p.failed());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "SimpleXMLParser: read error, the input is incomplete");
    // A new open clears the failure left by the directory.
    ASSERT_EQ(p.open_string("<ok/>"), 0);
    EXPECT_FALSE(p.failed());
}

TEST(SimpleXMLElement, FindLoadClearAndPrint) {
    vorn::SimpleXMLElement e;
    e.name = "field";
    // Three names, two of them equal and one differing only in case, each with another quoting
    // style. The lookups below show that the first match wins, so "dup" is not returned, and that
    // case matters.
    e.load_attributes(" name='Bid' Name=\"x\" name=dup");
    ASSERT_NE(e.find_attribute("name"), nullptr);
    EXPECT_EQ(*e.find_attribute("name"), "Bid");
    EXPECT_EQ(*e.find_attribute("Name"), "x");
    EXPECT_EQ(e.find_attribute("NAME"), nullptr);
    e.load_attributes("extra=1");  // appends
    EXPECT_EQ(e.attributes.size(), 4u);
    e.text = "body";
    std::ostringstream os;
    os << e;
    // Values are printed in double quotes whatever quotes they were read with. The text follows on
    // a new line, and no closing tag is written.
    EXPECT_EQ(os.str(), "<field name=\"Bid\" Name=\"x\" name=\"dup\" extra=\"1\">\nbody");
    e.clear();
    EXPECT_TRUE(e.name.empty() && e.text.empty() && e.attributes.empty());

    // Text held in one of the attributes is read as if copied first.
    vorn::SimpleXMLElement fresh;
    fresh.load_attributes("a='x=1 y=2'");
    // The argument points into a string owned by the vector that this call extends. Growing the
    // vector can move that string, so the text has to be taken over before the first new attribute
    // is added. The result is a, x and y.
    fresh.load_attributes(fresh.attributes[0].second.c_str());
    ASSERT_EQ(fresh.attributes.size(), 3u);
    EXPECT_EQ(*fresh.find_attribute("x"), "1");
    EXPECT_EQ(*fresh.find_attribute("y"), "2");
}

}  // namespace
