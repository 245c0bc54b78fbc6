// The control-bus datagram: byte layout, limits, malformed input, and the
// receiver's acceptance rule.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qv_bus_test_util.h"
#include "qv_log_capture.h"
#include "vorn/bus/internal/vorn_PostOfficeMessage.h"

using vorn::postoffice::Message;

namespace {

// Fields in wire order: dest_app, dest_pid, src_app, src_pid, subject, body.
Message make(const std::string& da, const std::string& dp, const std::string& sa,
             const std::string& sp, const std::string& subj, const std::string& body) {
    // The peer helper takes pid before app and the source pair last, so the wire-order arguments
    // are rearranged here. All six are strings, so a swapped pair would still compile.
    return qv_test::BusPeer::make(dp, da, subj, body, sp, sa);
}

std::string encode(const Message& m) {
    char buf[Message::MAX_SIZE];
    // Stays -1 unless encode sets it, so a failed encode gives an empty string instead of
    // uninitialised buffer bytes. The check below cannot be an ASSERT, since that needs a void
    // function.
    int n = -1;
    EXPECT_EQ(m.encode(buf, sizeof buf, &n), 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The hex block of the worked example in docs/control_bus_datagram.md.
std::string doc_example_bytes() {
    // If the file cannot be opened, getline fails at once and the result is empty, which the
    // caller's size check catches.
    std::ifstream in(std::string(QV_SOURCE_DIR) + "/docs/control_bus_datagram.md");
    std::string line, hex;
    bool in_block = false;
    while (std::getline(in, line)) {
        // The first fence opens the block and the second ends the reading, so later blocks are
        // ignored.
        if (line.rfind("```", 0) == 0) {
            if (in_block) break;
            in_block = true;
            continue;
        }
        // The added space keeps the last number of one line apart from the first of the next.
        if (in_block) hex += line + " ";
    }
    std::istringstream is(hex);
    std::string out;
    // An integer, because extracting into a char would take one character instead of a hex number.
    unsigned v;
    while (is >> std::hex >> v) out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace

TEST(PostOfficeMessage, DocumentedExampleIsReproduced) {
    Message m = make("*", "*", "myapp", "4711", "LOGGER.SEVERITY", "warn");
    std::string bytes = doc_example_bytes();
    // Six two-byte lengths make 12 bytes, and the strings add 1+1+5+4+15+4 = 30.
    ASSERT_EQ(bytes.size(), 42u);
    EXPECT_EQ(encode(m), bytes);

    Message d;
    ASSERT_EQ(d.decode(bytes.data(), static_cast<int>(bytes.size())), 0);
    EXPECT_EQ(d.dest_app, "*");
    EXPECT_EQ(d.dest_pid, "*");
    EXPECT_EQ(d.src_app, "myapp");
    EXPECT_EQ(d.src_pid, "4711");
    EXPECT_EQ(d.subject, "LOGGER.SEVERITY");
    EXPECT_EQ(d.body, "warn");
}

TEST(PostOfficeMessage, EmptyFieldsAndZeroBytes) {
    std::string bytes = encode(Message());
    EXPECT_EQ(bytes, std::string(12, '\0'));
    // Every field is filled beforehand, so the test shows that decoding empty strings overwrites
    // old contents.
    Message d = make("a", "b", "c", "d", "e", "f");
    ASSERT_EQ(d.decode(bytes.data(), 12), 0);
    EXPECT_TRUE(d.dest_app.empty() && d.dest_pid.empty() && d.src_app.empty() &&
                d.src_pid.empty() && d.subject.empty() && d.body.empty());

    // Strings are bytes: zero bytes travel and come back.
    Message z = make("", "", "", "", "S", std::string("a\0b", 3));
    std::string zb = encode(z);
    Message back;
    ASSERT_EQ(back.decode(zb.data(), static_cast<int>(zb.size())), 0);
    EXPECT_EQ(back.body, std::string("a\0b", 3));
}

TEST(PostOfficeMessage, SizeLimitIsFiveThousandBytes) {
    Message m = make("*", "*", "app", "1", "S", "");
    // The 7 is the other five strings: 1+1+3+1+1. With 12 length bytes, 4988 string bytes give
    // exactly 5000.
    m.body.assign(4988 - 7, 'x');  // the six strings total 4988 bytes
    char buf[Message::MAX_SIZE];
    int n = 0;
    ASSERT_EQ(m.encode(buf, sizeof buf, &n), 0);
    EXPECT_EQ(n, 5000);
    Message d;
    EXPECT_EQ(d.decode(buf, n), 0);

    m.body.push_back('x');
    // A marker value that no successful encode here would produce, to show that a refusal leaves
    // the caller's length alone.
    n = 77;
    qv_test::LogCapture log;
    EXPECT_EQ(m.encode(buf, sizeof buf, &n), -1);
    EXPECT_EQ(n, 77);  // nothing written
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0], "Unable to write message of size:5001m: *:*|app:1[S] " + m.body);
}

TEST(PostOfficeMessage, MalformedDatagramsAreRefused) {
    std::string good = encode(make("*", "*", "app", "12", "A.B", "body"));
    std::string five = encode(make("*", "*", "app", "12", "A.B", ""));
    // The empty body is encoded as its two-byte length alone, so cutting two bytes removes exactly
    // the sixth string.
    five.resize(five.size() - 2);  // ends right after the fifth string
    std::string over(5001, '\0');
    // Strings must fill the datagram exactly. "extra byte" leaves one over, "length past end"
    // announces a body of 4 with 3 bytes left, and "length byte cut" holds "*" followed by half a
    // length.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one byte", std::string(1, '\0')},
        {"five strings", five},
        {"extra byte", good + "x"},
        {"length past end", good.substr(0, good.size() - 1)},
        {"length byte cut", std::string("\x00\x01*\x00", 4)},
        {"longer than 5000", over},
    };
    for (const auto& c : cases) {
        Message d;
        // A new capture for each case, so that exactly one line per refusal can be required.
        qv_test::LogCapture log;
        EXPECT_NE(d.decode(c.bytes.data(), static_cast<int>(c.bytes.size())), 0) << c.name;
        ASSERT_EQ(log.lines().size(), 1u) << c.name;
        EXPECT_EQ(log.lines()[0].rfind("PostOfffice: decode msg: ", 0), 0u) << c.name;
    }
}

TEST(PostOfficeMessage, ByteHelpers) {
    unsigned char b[8];
    vorn::setint16be(b, 0x1234);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[1], 0x34);
    EXPECT_EQ(vorn::getuint16be(b), 0x1234);
    unsigned char* end = vorn::setstringbe(b, "abc");
    // Two length bytes and three characters; the returned pointer is one past the last byte
    // written.
    EXPECT_EQ(end - b, 5);
    const unsigned char* pos = b;
    std::string s;
    // With the end at b + 4 only two of the three characters are there. The parse fails and leaves
    // the position where it was.
    EXPECT_FALSE(vorn::parse_stringbe(pos, b + 4, s));
    EXPECT_EQ(pos, b);
    EXPECT_TRUE(vorn::parse_stringbe(pos, b + 5, s));
    EXPECT_EQ(s, "abc");
    EXPECT_EQ(pos, b + 5);
}

TEST(PostOfficeAddressing, AcceptanceRule) {
    // A numeric pid decides alone: 4712 is refused although the app name matches. The app name
    // counts only when the pid is "*", and an app starting with "*" then matches any name. 0x1267
    // and octal 011147 are both 4711.
    const struct {
        const char* dest_pid;
        const char* dest_app;
        int pid;
        const char* app_name;
        bool accepted;
    } cases[] = {
        {"4711", "anything", 4711, "myapp", true},
        {"0x1267", "", 4711, "myapp", true},  // read as a C integer
        {"011147", "", 4711, "myapp", true},  // octal
        {" 4711xyz", "", 4711, "myapp", true},
        {"4712", "myapp", 4711, "myapp", false},
        {"", "x", 4711, "x", false},  // ":x" reaches nobody
        {"*", "MyApp", 4711, "myapp", true},
        {"*", "other", 4711, "myapp", false},
        {"*", "*", 4711, "myapp", true},
        {"*", "*anything", 4711, "myapp", true},
        {"*", "", 4711, "", true},
        {"*", "", 4711, "myapp", false},
    };
    for (const auto& c : cases) {
        Message m = make(c.dest_app, c.dest_pid, "src", "1", "foo.bar", "");
        // Must come before the address check: "MyApp" matches "myapp" only once the destination
        // app is in lower case.
        vorn::postoffice::normalise(m);
        EXPECT_EQ(vorn::postoffice::is_addressed_to(m, c.pid, c.app_name), c.accepted)
            << c.dest_pid << " " << c.dest_app;
    }
}

TEST(PostOfficeAddressing, NormaliseUpperCasesSubjectLowerCasesDestApp) {
    Message m = make("MyApp", "1", "SrcApp", "2", "foo.Bar", "Body");
    vorn::postoffice::normalise(m);
    EXPECT_EQ(m.subject, "FOO.BAR");
    EXPECT_EQ(m.dest_app, "myapp");
    // Sender name and body keep their case; only the subject and destination app are changed.
    EXPECT_EQ(m.src_app, "SrcApp");
    EXPECT_EQ(m.body, "Body");
}

TEST(PostOfficeAddressing, OnlyLoopbackSendersAreHeard) {
    // The top byte decides: 0x7F is heard up to 0x7FFFFFFE, while 0x80000001, just above that
    // range, is not.
    EXPECT_TRUE(vorn::postoffice::is_loopback_sender(0x7F000001u));
    EXPECT_TRUE(vorn::postoffice::is_loopback_sender(0x7FFFFFFEu));
    EXPECT_FALSE(vorn::postoffice::is_loopback_sender(0x0A000001u));
    EXPECT_FALSE(vorn::postoffice::is_loopback_sender(0xC0A80001u));
    EXPECT_FALSE(vorn::postoffice::is_loopback_sender(0x80000001u));
    EXPECT_FALSE(vorn::postoffice::is_loopback_sender(0));
}
