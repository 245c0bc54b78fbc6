// Record-server addresses: the precedence of arguments, properties and
// RT_CONNECTION; address texts with user, serial, password and defaults;
// "file:" and "reg:" configuration sources, including a file that names
// itself; the ERROR lines (a password in a logged text masked); copies; and
// resolution of addresses, ports and service names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/rt/internal/vorn_RT_ConnectionText.h"
#include "vorn/rt/vorn_RT_ConnectionProtocol.h"
#include "vorn/rt/vorn_RT_Properties.h"

using vorn::JQW;
using vorn::RT_ConnectionProtocol;

namespace {

typedef std::unique_ptr<RT_ConnectionProtocol> CptAddress;

// "user|serial|passwd|host", or "null".
std::string cpt_fields(const RT_ConnectionProtocol* a) {
    if (a == nullptr) return "null";
    return a->user + "|" + a->serial + "|" + a->passwd + "|" + a->host;
}

class RT_ConnectionProtocolTest : public ::testing::Test {
protected:
    void SetUp() override { cpt_clear_properties(); }

    // A non-appending load of an empty file empties the property store.
    void cpt_clear_properties() {
        const std::string empty = m_dir.write("empty.cfg", "").string();
        ASSERT_EQ(JQW::load_properties(empty.c_str(), false), vorn::RT_NO_ERROR);
    }

    qv_test::TempDir m_dir;
};

TEST_F(RT_ConnectionProtocolTest, ArgumentsThenOwnPropertyThenConnectionProperty) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> properties;
        const char* host;
        const char* user;
        const char* passwd;
        std::string expected;
        std::string log;  // the ERROR line, or empty for none
    } const cases[] = {
        {"all arguments: no property read",
         {{"RT_HOST", "other"}, {"RT_USER", "u9"}},
         "srv:7000",
         "u1",
         "pw",
         "u1||pw|srv:7000",
         ""},
        {"all arguments, empty host counts as a value",
         {{"RT_HOST", "other"}},
         "",
         "u1",
         "pw",
         "null",
         "host name not specified"},
        {"connection URL with serial, encoded colon and port",
         {{"RT_CONNECTION", "hxqrt://u1-77-1:p%3Aw@srv:7000"}},
         nullptr,
         nullptr,
         nullptr,
         "u1|77-1|p:w|srv:7000",
         ""},
        {"RT_HOST over the connection's host",
         {{"RT_CONNECTION", "hxqrt://u1-77-1:p%3Aw@srv:7000"}, {"RT_HOST", "other"}},
         nullptr,
         nullptr,
         nullptr,
         "u1|77-1|p:w|other",
         ""},
        {"connection without scheme; RT_USER and RT_PASSWD win",
         {{"RT_CONNECTION", "u9:p9@srv"}, {"RT_USER", "u2"}, {"RT_PASSWD", "p2"}},
         nullptr,
         nullptr,
         nullptr,
         "u2||p2|srv",
         ""},
        {"host argument, user from RT_USER over the connection's",
         {{"RT_CONNECTION", "hxqrt://u9@far"}, {"RT_USER", "u2"}},
         "srv",
         nullptr,
         "pw",
         "u2||pw|srv",
         ""},
        {"argument over its property",
         {{"RT_HOST", "other"}, {"RT_USER", "u2"}},
         "srv",
         "u1",
         nullptr,
         "u1|||srv",
         ""},
        {"'+' kept, %20 decoded",
         {{"RT_CONNECTION", "u:a+b%20c@srv"}},
         nullptr,
         nullptr,
         nullptr,
         "u||a+b c|srv",
         ""},
        {"no host anywhere",
         {{"RT_USER", "u2"}},
         nullptr,
         "u1",
         "pw",
         "null",
         "host name not specified"},
        {"workstation argument", {}, "&workstation&", "u1", "pw", "null", ""},
        {"workstation property",
         {{"RT_HOST", "&workstation&"}},
         nullptr,
         nullptr,
         nullptr,
         "null",
         ""},
    };
    for (const Case& c : cases) {
        cpt_clear_properties();
        for (const auto& p : c.properties) JQW::set_property(p.first, p.second);
        qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
        CptAddress a(RT_ConnectionProtocol::create(c.host, c.user, c.passwd));
        EXPECT_EQ(cpt_fields(a.get()), c.expected) << c.what;
        EXPECT_EQ(capture.lines(),
                  c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log})
            << c.what;
    }
}

TEST_F(RT_ConnectionProtocolTest, AddressTextsAndDefaults) {
    const vorn::ServerProtocol defaults("u1-9", "dpw", "ignored");
    struct Case {
        const char* text;
        bool with_defaults;
        std::string expected;
        std::string log;
    } const cases[] = {
        {"srv", true, "u1||dpw|srv", ""},
        {"srv", false, "|||srv", ""},
        {"u3@srv", true, "u3|||srv", ""},
        {"u3:pw@srv", true, "u3||pw|srv", ""},
        {"u3-5:p+w@127.0.0.1:7000", false, "u3|5|p+w|127.0.0.1:7000", ""},
        {"hxqrt://u3:a+b@srv", false, "u3||a+b|srv", ""},  // '+' kept with the scheme too
        {"hxqrt://u3:pw@localhost:http/path?q", false, "u3||pw|localhost:http", ""},
        {":pw@srv", true, "u1||dpw|srv", ""},          // no user: the text's password is replaced
        {"file:rt.cfg", false, "|||file:rt.cfg", ""},  // no scheme: ':' is not followed by '/'
        {"&workstation&", true, "null", ""},
        {"u3@&workstation&", false, "null", ""},
        {"", true, "null", "Retrieving RT_CONNECTION from: "},
        {"u3:secret@", true, "null", "Retrieving RT_CONNECTION from: u3:***@"},
        {"hxqrt://u3:secret@/x", true, "null", "Retrieving RT_CONNECTION from: hxqrt://u3:***@/x"},
    };
    for (const Case& c : cases) {
        qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
        CptAddress a(RT_ConnectionProtocol::create(c.text, c.with_defaults ? &defaults : nullptr));
        EXPECT_EQ(cpt_fields(a.get()), c.expected) << c.text;
        EXPECT_EQ(capture.lines(),
                  c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log})
            << c.text;
    }
}

TEST_F(RT_ConnectionProtocolTest, ConfigurationFileTexts) {
    const std::string plain =
        m_dir.write("plain.cfg", "RT_HOST = \"srv\"\nRT_USER = \"u1-4\"\nRT_PASSWD = \"p1\"\n")
            .string();
    const std::string connection =
        m_dir.write("conn.cfg", "RT_CONNECTION = \"other:1\"\nRT_HOST = \"srv\"\n").string();
    const std::string chained =
        m_dir.write("chain.cfg", "RT_CONNECTION = \"file:" + connection + "\"\n").string();
    const std::string expanded =
        m_dir.write("exp.cfg", "PORT = \"7000\"\nRT_CONNECTION = \"u5@srv:%PORT%\"\n").string();
    const std::string workstation =
        m_dir.write("ws.cfg", "RT_CONNECTION = \"&workstation&\"\nRT_HOST = \"srv\"\n").string();
    const std::string self = m_dir.str() + "/self.cfg";
    m_dir.write("self.cfg", "RT_CONNECTION = \"file:" + self + "\"\n");
    const std::string missing = m_dir.str() + "/missing.cfg";
    const vorn::ServerProtocol defaults("d1", "dpw", "ignored");

    struct Case {
        std::string text;
        std::string expected;
        std::vector<std::string> log;
    } const cases[] = {
        {"file:" + plain, "u1|4|p1|srv", {}},
        {"file://" + plain, "u1|4|p1|srv", {}},
        {"file:" + connection, "d1||dpw|other:1", {}},  // the file's RT_HOST is ignored
        {"file:" + chained, "d1||dpw|other:1", {}},
        {"file:" + expanded, "u5|||srv:7000", {}},
        {"file:" + workstation, "null", {"Retrieving RT_CONNECTION from: file:" + workstation}},
        {"file:" + missing, "null", {"Unable to open:file:" + missing}},
        {"reg:/HKLM/Software/rt", "null", {"Unable to open:reg:/HKLM/Software/rt"}},
    };
    for (const Case& c : cases) {
        qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
        CptAddress a(RT_ConnectionProtocol::create(c.text.c_str(), &defaults));
        EXPECT_EQ(cpt_fields(a.get()), c.expected) << c.text;
        EXPECT_EQ(capture.lines(), c.log) << c.text;
    }

    // A file that names itself ends after a bounded number of reads: one
    // ERROR for the depth, then one "Retrieving" line per level on the way out.
    qv_test::LogCapture capture(vorn::VORN_LOG_ERROR);
    EXPECT_EQ(RT_ConnectionProtocol::create(("file:" + self).c_str(), nullptr), nullptr);
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(capture.lines()[0], "RT_CONNECTION nested too deeply in: file:" + self);
    EXPECT_LE(capture.lines().size(), 10u);
}

TEST_F(RT_ConnectionProtocolTest, TextHelpers) {
    const std::pair<std::string, std::string> masks[] = {
        {"u:pw@srv", "u:***@srv"},
        {"hxqrt://u-1:pw@srv:7000/x", "hxqrt://u-1:***@srv:7000/x"},
        {"u@srv", "u@srv"},
        {"srv:7000", "srv:7000"},
        {"hxqrt://srv/a:b@c", "hxqrt://srv/a:b@c"},  // '@' after the authority
        {"file:/etc/rt.cfg", "file:/etc/rt.cfg"},
        // Every entry of a server list, each with its own user and password.
        {"u1:pw-a@srvA|srvB", "u1:***@srvA|srvB"},
        {"srvA:7000|u2:pw-b@srvB", "srvA:7000|u2:***@srvB"},
        {"hxqrt://u1:pw-a@a/x|hxqrt://u2:pw-b@b|u3:pw-c@c",
         "hxqrt://u1:***@a/x|hxqrt://u2:***@b|u3:***@c"},
        {"a||u:pw@b|", "a||u:***@b|"},
    };
    for (const auto& m : masks) EXPECT_EQ(vorn::mask_connection_text(m.first), m.second);
}

// An address kind of the application's, written as the base class declares
// its operations: both override, and the factories' callers use it as any.
class CptFixedAddress : public RT_ConnectionProtocol {
public:
    CptFixedAddress() : RT_ConnectionProtocol("app-1", "pw", "fixed") {}
    RT_ConnectionProtocol* copy() override { return new CptFixedAddress(*this); }
    int resolve(unsigned int* ip, unsigned short* port) override {
        *ip = 0x7f000001u;
        *port = 7001;
        return 0;
    }
};

TEST_F(RT_ConnectionProtocolTest, AnApplicationsAddressKindOverridesCopyAndResolve) {
    CptFixedAddress mine;
    RT_ConnectionProtocol& base = mine;
    CptAddress copied(base.copy());
    EXPECT_EQ(cpt_fields(copied.get()), "app|1|pw|fixed");
    unsigned int ip = 0;
    unsigned short port = 0;
    EXPECT_EQ(copied->resolve(&ip, &port), 0);
    EXPECT_EQ(ip, 0x7f000001u);
    EXPECT_EQ(port, 7001);
}

TEST_F(RT_ConnectionProtocolTest, CopyKeepsFieldsAndResolveParsesHostAndPort) {
    CptAddress original(RT_ConnectionProtocol::create("127.0.0.1:7000", "u1-77-1", "pw"));
    ASSERT_NE(original, nullptr);
    CptAddress copied(original->copy());
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied.get(), original.get());
    EXPECT_EQ(cpt_fields(copied.get()), "u1|77-1|pw|127.0.0.1:7000");
    EXPECT_NE(dynamic_cast<vorn::ServerProtocol*>(copied.get()), nullptr);

    struct Case {
        const char* host;
        bool ok;
        unsigned int ip;
        unsigned short port;
    } const cases[] = {
        {"127.0.0.1", true, 0x7f000001u, 6681},
        {"127.0.0.1:7000", true, 0x7f000001u, 7000},
        {"localhost", true, 0x7f000001u, 6681},
        {"localhost:http", true, 0x7f000001u, 80},  // a service name from /etc/services
        {"127.0.0.1:no-such-service-qv", false, 0, 0},
        {"no-such-host.invalid:7000", false, 0, 0},
    };
    for (const Case& c : cases) {
        vorn::ServerProtocol address("u", "p", c.host);
        unsigned int ip = 0;
        unsigned short port = 0;
        const int rc = address.resolve(&ip, &port);
        if (c.ok) {
            EXPECT_EQ(rc, 0) << c.host;
            EXPECT_EQ(ip, c.ip) << c.host;
            EXPECT_EQ(port, c.port) << c.host;
        } else {
            EXPECT_NE(rc, 0) << c.host;
        }
    }
}

}  // namespace
