// SOCKS 4/4a/5 client handshakes against a scripted proxy on 127.0.0.1 that
// checks the exact request bytes and plays scripted replies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "qv_log_capture.h"
#include "socks_test_proxy.h"
#include "vorn/sys/vorn_Socks.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"

using qv_test::LogCapture;
using qv_test::ScriptedProxy;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Builds a byte string from plain integers, so that zero bytes and values above 127 can be written
// as they appear on the wire. Each value is narrowed to one char, so it has to lie in 0 to 255:
// 0xBB gives the single byte BB, while 256 would come out as 0.
std::string B(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

// A host name that cannot be resolved here and fails inside the resolver
// without any query leaving the machine (a DNS label is at most 63 bytes).
const std::string kUnresolvable = std::string(64, 'a') + ".invalid";

// The first byte the destination sends once the tunnel stands.
const std::string kFirstByte = "D";

// Reads one byte from a socket that must have it ready.
std::string read_one(vorn::sys_socket_t s) {
    char c = 0;
    int n = 0;
    // A failed or timed-out read gives an empty string. That can never equal kFirstByte, so the
    // comparison in the calling test fails instead of passing on a leftover value.
    if (vorn::sys_read_complete(s, &c, 1, &n, 2000) != 0) return std::string();
    return std::string(1, c);
}

// Version 5, a count of one offered method, then method 0 (no authentication). The count byte is
// why a client that also offers a password sends 5, 2, 0, 2 in the later cases.
const std::string kV5NoAuthGreeting = B({5, 1, 0});
// The proxy picks method 0, so the client goes straight from here to the connect request with no
// authentication step between them.
const std::string kV5NoAuthChosen = B({5, 0});
// Request for 127.0.0.2:443 by address.
const std::string kV5RequestByAddress = B({5, 1, 0, 1, 127, 0, 0, 2, 0x01, 0xBB});
const std::string kV5GrantedIpv4 = B({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});

// ---- version 4 and 4a ----

TEST(Socks4, AddressRequestWithoutUserIdSucceedsAndLeavesTheTunnelUnread) {
    ScriptedProxy proxy;
    // Version 4, command 1 (connect), port 80 as two bytes, the address, then the zero that ends
    // the user id. With a null user id that zero must still be sent. The destination's byte is
    // glued to the eight-byte reply, so a client that read even one byte too many would swallow it
    // and read_one() below would come back empty.
    proxy.expect(B({4, 1, 0, 80, 127, 0, 0, 2, 0}))
        .reply(B({0, 90, 0, 0, 0, 0, 0, 0}) + kFirstByte);
    proxy.start();
    vorn::sys_socket_t s = -1;
    ASSERT_EQ(0, vorn::sys_tcp_connect_socks4(&s, proxy.address().c_str(), "127.0.0.2:80", nullptr,
                                              2000));
    ASSERT_NE(-1, s);
    EXPECT_EQ(kFirstByte, read_one(s));
    vorn::sys_close_socket(s);
    EXPECT_THAT(proxy.finish(), IsEmpty());
}

TEST(Socks4, UserIdFollowsTheAddress) {
    ScriptedProxy proxy;
    // Version 4 has no password field, so the "ignored" passed below must not show up here; only
    // the user id and its closing zero follow the address. The port 0x01BB is 256 + 187 = 443.
    proxy.expect(B({4, 1, 0x01, 0xBB, 127, 0, 0, 2}) + "alice" + B({0}))
        .reply(B({0, 90, 0, 0, 0, 0, 0, 0}));
    proxy.start();
    vorn::sys_socket_t s = -1;
    ASSERT_EQ(
        0, vorn::sys_tcp_connect_socks(&s, proxy.address().c_str(), "127.0.0.2:443",
                                       vorn::SOCKS_PROTOCOL_4, "alice", "ignored", 2000, nullptr));
    vorn::sys_close_socket(s);
    EXPECT_THAT(proxy.finish(), IsEmpty());
}

TEST(Socks4, UnresolvableHostIsSentByNameAs4a) {
    ScriptedProxy proxy;
    proxy.expect(B({4, 1, 0x1F, 0x90, 0, 0, 0, 1, 0}) + kUnresolvable + B({0}))
        .reply(B({0, 90, 0, 0, 0, 0, 0, 0}));
    proxy.start();
    vorn::sys_socket_t s = -1;
    std::string dest = kUnresolvable + ":8080";
    // A failed local lookup is not an error here: the name is handed to the proxy to resolve, and
    // the call still returns 0.
    ASSERT_EQ(
        0, vorn::sys_tcp_connect_socks4(&s, proxy.address().c_str(), dest.c_str(), nullptr, 2000));
    vorn::sys_close_socket(s);
    EXPECT_THAT(proxy.finish(), IsEmpty());
}

TEST(Socks4, RejectionsCloseTheSocket) {
    // The status is the second byte of the reply. The three refusals share the result -1 and
    // differ only in the logged text, with 92 and 93 sharing one line.
    struct Case {
        int status;
        const char* line;
    } cases[] = {{91, "SOCKS request rejected"},
                 {92, "SOCKS gateway requires identd"},
                 {93, "SOCKS gateway requires identd"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ScriptedProxy proxy;
        proxy.expect(B({4, 1, 0, 80, 127, 0, 0, 2, 0})).reply(B({0, c.status, 0, 0, 0, 0, 0, 0}));
        proxy.start();
        LogCapture log;
        vorn::sys_socket_t s = -1;
        EXPECT_EQ(-1, vorn::sys_tcp_connect_socks4(&s, proxy.address().c_str(), "127.0.0.2:80",
                                                   nullptr, 2000));
        EXPECT_EQ(-1, s);
        // ElementsAre wants exactly this one line, so an additional captured message fails the
        // case as well.
        EXPECT_THAT(log.lines(), ElementsAre(c.line));
        EXPECT_THAT(proxy.finish(), IsEmpty());
    }
}

// A reply cut short by a proxy that closes gives 32; one that stalls gives
// 110 after the inactivity limit. Either way the socket is closed.
TEST(Socks4, TruncatedReplies) {
    {
        ScriptedProxy proxy;
        // Three of the eight reply bytes arrive and the script then ends, so the client meets the
        // end of the stream in the middle of the reply.
        proxy.expect(B({4, 1, 0, 80, 127, 0, 0, 2, 0})).reply(B({0, 90, 0}));
        proxy.start();
        vorn::sys_socket_t s = -1;
        // On Linux 32 is EPIPE and the 110 of the second block is ETIMEDOUT, so a caller can tell
        // a proxy that hung up from one that went silent.
        EXPECT_EQ(32, vorn::sys_tcp_connect_socks4(&s, proxy.address().c_str(), "127.0.0.2:80",
                                                   nullptr, 2000));
        EXPECT_EQ(-1, s);
        EXPECT_THAT(proxy.finish(), IsEmpty());
    }
    {
        ScriptedProxy proxy;
        // The same three bytes, but hold() keeps the connection open. Only the client's own limit
        // can end the wait, and it is 100 ms here instead of 2000.
        proxy.expect(B({4, 1, 0, 80, 127, 0, 0, 2, 0})).reply(B({0, 90, 0})).hold();
        proxy.start();
        vorn::sys_socket_t s = -1;
        EXPECT_EQ(110, vorn::sys_tcp_connect_socks4(&s, proxy.address().c_str(), "127.0.0.2:80",
                                                    nullptr, 100));
        EXPECT_EQ(-1, s);
        EXPECT_THAT(proxy.finish(), IsEmpty());
    }
}

// ---- argument and connection failures, both versions ----

TEST(SocksArguments, RefusedBeforeAnyConnection) {
    // A running proxy with an empty script. Its address is valid, so the connection count of 0
    // checked at the end shows that the bad arguments were caught before connecting, and not that
    // there was nothing to connect to.
    ScriptedProxy proxy;
    proxy.start();
    const std::string pa = proxy.address();
    // 256 characters, one more than a one-byte length field can express. The table below keeps
    // c_str() pointers into this string and into pa, so both have to outlive the loop and must not
    // be modified while it runs.
    const std::string long_name(256, 'u');
    // The result is 22 (EINVAL) for an argument that is missing, too long or lacks the destination
    // port, and -1 for a proxy address given without a port. The length limit is tried on the user
    // name and on the password separately, each time with a valid partner.
    struct Case {
        int version;
        const char* proxy;
        const char* dest;
        const char* uname;
        const char* pass;
        int result;
        const char* line;
    } cases[] = {
        {4, nullptr, "127.0.0.2:80", nullptr, nullptr, 22,
         "SOCKS proxy server address not specified"},
        {4, pa.c_str(), nullptr, nullptr, nullptr, 22, "SOCKS destination address not specified"},
        {5, nullptr, "127.0.0.2:80", nullptr, nullptr, 22,
         "SOCKS proxy server address not specified"},
        {5, pa.c_str(), nullptr, nullptr, nullptr, 22, "SOCKS destination address not specified"},
        {4, "127.0.0.1", "127.0.0.2:80", nullptr, nullptr, -1,
         "Could not determine SOCKS proxy server address"},
        {5, "127.0.0.1", "127.0.0.2:80", nullptr, nullptr, -1,
         "Could not determine SOCKS proxy server address"},
        {4, pa.c_str(), "127.0.0.2", nullptr, nullptr, 22, "Destination port not specified"},
        {5, pa.c_str(), "127.0.0.2:80", long_name.c_str(), "pw", 22,
         "SOCKS usernames/passwords cannot exceed 255 characters"},
        {5, pa.c_str(), "127.0.0.2:80", "user", long_name.c_str(), 22,
         "SOCKS usernames/passwords cannot exceed 255 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log;
        // Deliberately not -1: a handshake that fails after connecting leaves -1 in the variable,
        // so a different start value tells "never stored" from "closed and reset".
        vorn::sys_socket_t s = 12345;
        EXPECT_EQ(c.result, vorn::sys_tcp_connect_socks(&s, c.proxy, c.dest, c.version, c.uname,
                                                        c.pass, 2000, nullptr));
        EXPECT_EQ(12345, s) << "no socket was made, so the variable stays untouched";
        EXPECT_THAT(log.lines(), ElementsAre(c.line));
    }
    proxy.finish();
    EXPECT_EQ(0, proxy.connections());
}

TEST(SocksArguments, UnreachableProxyReturnsTheConnectError) {
    unsigned short closed_port = 0;
    // Nothing listens on the port obtained here, so a connect to it is refused at once; 111 is
    // ECONNREFUSED on Linux.
    ASSERT_EQ(0, vorn::allocate_ephemeral_port(&closed_port));
    const std::string pa = "127.0.0.1:" + std::to_string(closed_port);
    for (int version : {4, 5}) {
        LogCapture log(vorn::VORN_LOG_ERROR);
        vorn::sys_socket_t s = -1;
        EXPECT_EQ(111, vorn::sys_tcp_connect_socks(&s, pa.c_str(), "127.0.0.2:80", version, nullptr,
                                                   nullptr, 2000, nullptr));
        EXPECT_EQ(-1, s);
        // Contains, unlike ElementsAre elsewhere, accepts further error lines next to this one.
        EXPECT_THAT(log.lines(), Contains("Couldn't connect to SOCKS server, err: 111"));
    }
}

// ---- version 5 ----

TEST(Socks5, AddressRequestReportsTheBoundAddress) {
    ScriptedProxy proxy;
    // The full unauthenticated exchange in order: greeting, method choice, request, grant. The
    // destination's byte is sent together with the grant, so the client has to stop reading
    // exactly at the end of the bound address.
    proxy.expect(kV5NoAuthGreeting)
        .reply(kV5NoAuthChosen)
        .expect(kV5RequestByAddress)
        .reply(kV5GrantedIpv4 + kFirstByte);
    proxy.start();
    vorn::sys_socket_t s = -1;
    std::string bound;
    ASSERT_EQ(0,
              vorn::sys_tcp_connect_socks(&s, proxy.address().c_str(), "127.0.0.2:443",
                                          vorn::SOCKS_PROTOCOL_5, nullptr, nullptr, 2000, &bound));
    // Made from the last six bytes of the grant: four address bytes and the port 0x1F90.
    EXPECT_EQ("127.0.0.1:8080", bound);
    EXPECT_EQ(kFirstByte, read_one(s));
    vorn::sys_close_socket(s);
    EXPECT_THAT(proxy.finish(), IsEmpty());
}

// Credentials, a destination sent by name, and a bound address given as a
// 255-byte name that must be read completely.
TEST(Socks5, PasswordAuthenticationNameRequestAndLongBoundName) {
    // 255 is the largest length the one-byte prefix can state, so this is the longest bound name a
    // proxy can send.
    const std::string bound_name(255, 'b');
    ScriptedProxy proxy;
    // A user name with a nonempty password makes the client offer two methods, 0 and 2. The proxy
    // picks 2, which starts the password step: version 1, then each string behind its own length
    // byte (5 for "alice", 6 for "secret"), answered by 1, 0 for success.
    proxy.expect(B({5, 2, 0, 2}))
        .reply(B({5, 2}))
        .expect(B({1, 5}) + "alice" + B({6}) + "secret")
        .reply(B({1, 0}))
        .expect(B({5, 1, 0, 3, static_cast<int>(kUnresolvable.size())}) + kUnresolvable +
                B({0, 80}))
        .reply(B({5, 0, 0, 3, 255}) + bound_name + B({0x30, 0x39}) + kFirstByte);
    proxy.start();
    vorn::sys_socket_t s = -1;
    std::string bound;
    // The service name "http" has to be turned into port 80 locally, since the request carries a
    // number. The host goes out as address type 3 with a length byte of 64 + 8 = 72 before the
    // name.
    std::string dest = kUnresolvable + ":http";
    ASSERT_EQ(0, vorn::sys_tcp_connect_socks5(&s, proxy.address().c_str(), dest.c_str(), "alice",
                                              "secret", 2000, &bound));
    // The port bytes 0x30 0x39 are 48 * 256 + 57 = 12345.
    EXPECT_EQ(bound_name + ":12345", bound);
    // A client that read the long name only in part would leave bytes of it in the stream, and
    // this would return 'b' instead of the destination's byte.
    EXPECT_EQ(kFirstByte, read_one(s));
    vorn::sys_close_socket(s);
    EXPECT_THAT(proxy.finish(), IsEmpty());
}

TEST(Socks5, UserNameWithEmptyPasswordOffersNoAuthenticationOnly) {
    ScriptedProxy proxy;
    proxy.expect(kV5NoAuthGreeting)
        .reply(kV5NoAuthChosen)
        .expect(kV5RequestByAddress)
        .reply(kV5GrantedIpv4);
    proxy.start();
    vorn::sys_socket_t s = -1;
    // An empty password counts as no credentials: method 2 is not offered and "alice" is never
    // sent. The null last argument means the caller does not want the bound address, yet the reply
    // is still a complete one.
    ASSERT_EQ(0, vorn::sys_tcp_connect_socks5(&s, proxy.address().c_str(), "127.0.0.2:443", "alice",
                                              "", 2000, nullptr));
    vorn::sys_close_socket(s);
    EXPECT_THAT(proxy.finish(), IsEmpty());
}

TEST(Socks5, MethodAndAuthenticationRefusalsGive13) {
    // The result 13 is EACCES on Linux. In the second case the proxy picks method 2 although only
    // 0 was offered; that is reported as missing credentials, whereas other methods that were not
    // offered give 71 in LyingRepliesFailWithAProtocolError.
    struct Case {
        const char* name;
        const char* uname;
        const char* pass;
        std::string greeting;
        std::string method_reply;
        std::string auth_request;  // empty: none expected
        std::string auth_reply;
        // The complete expected log. It is empty for a refused password, where the return value
        // alone tells the caller.
        std::vector<std::string> lines;
    } cases[] = {
        {"no acceptable method",
         nullptr,
         nullptr,
         kV5NoAuthGreeting,
         B({5, 0xFF}),
         "",
         "",
         {"Specified authentication method(s) unacceptable"}},
        {"password required, none given",
         nullptr,
         nullptr,
         kV5NoAuthGreeting,
         B({5, 2}),
         "",
         "",
         {"Server requires authentication but none supplied."}},
        {"password refused",
         "u",
         "p",
         B({5, 2, 0, 2}),
         B({5, 2}),
         B({1, 1}) + "u" + B({1}) + "p",
         B({1, 1}),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy proxy;
        proxy.expect(c.greeting).reply(c.method_reply);
        // Added only for the case that gets past the method choice; the other two end on the
        // method reply, before any credentials could be sent.
        if (!c.auth_request.empty()) proxy.expect(c.auth_request).reply(c.auth_reply);
        proxy.start();
        LogCapture log;
        vorn::sys_socket_t s = -1;
        EXPECT_EQ(13, vorn::sys_tcp_connect_socks5(&s, proxy.address().c_str(), "127.0.0.2:443",
                                                   c.uname, c.pass, 2000, nullptr));
        EXPECT_EQ(-1, s);
        EXPECT_EQ(c.lines, log.lines());
        EXPECT_THAT(proxy.finish(), IsEmpty());
    }
}

TEST(Socks5, ReplyCodesMapToResults) {
    // Reply code and expected result. Codes 2 to 8 map to Linux errno values: EACCES, ENETUNREACH,
    // EHOSTUNREACH, ECONNREFUSED, ETIMEDOUT, EOPNOTSUPP and EAFNOSUPPORT. Code 1 is the general
    // failure and gives -1, as do 9 and 255, which the protocol does not assign.
    const std::pair<int, int> cases[] = {{1, -1},  {2, 13}, {3, 101}, {4, 113}, {5, 111},
                                         {6, 110}, {7, 95}, {8, 97},  {9, -1},  {255, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        ScriptedProxy proxy;
        // The failing reply still carries a whole type 1 address of zeros, so the result comes
        // from the code byte and not from a reply that was cut short.
        proxy.expect(kV5NoAuthGreeting)
            .reply(kV5NoAuthChosen)
            .expect(kV5RequestByAddress)
            .reply(B({5, c.first, 0, 1, 0, 0, 0, 0, 0, 0}));
        proxy.start();
        vorn::sys_socket_t s = -1;
        EXPECT_EQ(c.second,
                  vorn::sys_tcp_connect_socks5(&s, proxy.address().c_str(), "127.0.0.2:443",
                                               nullptr, nullptr, 2000, nullptr));
        EXPECT_EQ(-1, s);
        EXPECT_THAT(proxy.finish(), IsEmpty());
    }
}

// Type 4 is read and discarded, so the caller's next byte is the
// destination's; it reports "unknown" with a warning.
TEST(Socks5, UndeterminedBoundAddress) {
    ScriptedProxy proxy;
    // Type 4 is IPv6: 16 address bytes and 2 port bytes make up the 18 filler bytes. If fewer were
    // consumed, read_one() below would return a 7 instead of the destination's byte.
    proxy.expect(kV5NoAuthGreeting)
        .reply(kV5NoAuthChosen)
        .expect(kV5RequestByAddress)
        .reply(B({5, 0, 0, 4}) + std::string(18, '\x07') + kFirstByte);
    proxy.start();
    LogCapture log;
    vorn::sys_socket_t s = -1;
    std::string bound;
    // A bound address that cannot be shown does not spoil the tunnel, so the call still succeeds.
    ASSERT_EQ(0, vorn::sys_tcp_connect_socks5(&s, proxy.address().c_str(), "127.0.0.2:443", nullptr,
                                              nullptr, 2000, &bound));
    EXPECT_EQ("unknown", bound);
    EXPECT_EQ(kFirstByte, read_one(s));
    EXPECT_THAT(log.lines(), ElementsAre("Cannot determine SOCKS server's bound address"));
    vorn::sys_close_socket(s);
    EXPECT_THAT(proxy.finish(), IsEmpty());
}

// A proxy that breaks the protocol is not trusted with the stream: a reply of
// the wrong version, a method that was not offered, or a bound address of a
// type whose length is unknown fails with 71 and closes the socket, leaving
// nothing for the caller to read as the destination's data.
TEST(Socks5, LyingRepliesFailWithAProtocolError) {
    // Version 1, then the one-character name and the one-character password, each behind a length
    // byte of 1.
    const std::string kAuthRequest = B({1, 1}) + "u" + B({1}) + "p";
    struct Case {
        const char* name;
        const char* uname;  // with "p" as the password when set
        std::string method_reply;
        std::string auth_reply;     // empty: no authentication step
        std::string connect_reply;  // empty: the handshake ends before the request
        // The offending byte appears in decimal and unsigned: 0x80 has to be logged as 128, where
        // a signed char would print -128.
        const char* line;
    } cases[] = {
        {"method reply of version 4", nullptr, B({4, 0}), "", "",
         "SOCKS server sent a method reply of wrong version: 4"},
        {"method reply of version 0", nullptr, B({0, 0}), "", "",
         "SOCKS server sent a method reply of wrong version: 0"},
        {"GSSAPI chosen, not offered", nullptr, B({5, 1}), "", "",
         "SOCKS server sent a method that was not offered: 1"},
        {"private method chosen, not offered", "u", B({5, 0x80}), "", "",
         "SOCKS server sent a method that was not offered: 128"},
        {"authentication reply of version 5", "u", B({5, 2}), B({5, 0}), "",
         "SOCKS server sent an authentication reply of wrong version: 5"},
        {"connect reply of version 4", nullptr, kV5NoAuthChosen, "",
         B({4, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}),
         "SOCKS server sent a reply of wrong version: 4"},
        {"connect reply of version 0 with a failure code", nullptr, kV5NoAuthChosen, "",
         B({0, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "SOCKS server sent a reply of wrong version: 0"},
        {"address type 0", nullptr, kV5NoAuthChosen, "", B({5, 0, 0, 0}) + kFirstByte,
         "SOCKS server sent an unknown address type: 0"},
        {"address type 7", nullptr, kV5NoAuthChosen, "", B({5, 0, 0, 7}) + kFirstByte,
         "SOCKS server sent an unknown address type: 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy proxy;
        // A case with a user name also passes "p" as the password, so its greeting offers both
        // methods; the others offer method 0 only. This has to agree with the arguments of the
        // call below.
        proxy.expect(c.uname != nullptr ? B({5, 2, 0, 2}) : kV5NoAuthGreeting)
            .reply(c.method_reply);
        if (!c.auth_reply.empty()) proxy.expect(kAuthRequest).reply(c.auth_reply);
        if (!c.connect_reply.empty()) proxy.expect(kV5RequestByAddress).reply(c.connect_reply);
        // Keeping the connection open means the failure must come from the client's own check of
        // the bytes. If the proxy closed instead, a client that kept on reading could also fail,
        // but for another reason.
        proxy.hold();
        proxy.start();
        LogCapture log;
        vorn::sys_socket_t s = -1;
        std::string bound = "untouched";
        // 71 is EPROTO on Linux. The version is judged before the code: the reply 0, 5 gives 71
        // here, although code 5 in a proper version 5 reply would give 111.
        EXPECT_EQ(
            71, vorn::sys_tcp_connect_socks5(&s, proxy.address().c_str(), "127.0.0.2:443", c.uname,
                                             c.uname != nullptr ? "p" : nullptr, 2000, &bound));
        EXPECT_EQ(-1, s);
        // A failed handshake leaves the caller's string alone, even when the proxy sent a complete
        // address, as in the version 4 connect reply.
        EXPECT_EQ("untouched", bound);
        EXPECT_THAT(log.lines(), ElementsAre(c.line));
        EXPECT_THAT(proxy.finish(), IsEmpty());
    }
}

// A destination that has to go by name but has no port, or a name the
// one-byte length cannot carry, is refused after the greeting.
TEST(Socks5, UnsendableDestinationNames) {
    // The host part is 200 + 1 + 60 = 261 characters, over the limit of 255. Its first label is
    // also longer than the 63 bytes DNS allows, so the local lookup fails and the name has to go
    // to the proxy.
    const std::string too_long = std::string(200, 'n') + "." + std::string(60, 'n') + ":80";
    struct Case {
        std::string dest;
        const char* line;
    } cases[] = {{kUnresolvable, "Cannot connect to SOCKS server without port specified"},
                 {too_long, "SOCKS destination host names cannot exceed 255 characters"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ScriptedProxy proxy;
        // No connect request is scripted: the client must give up after the method choice without
        // sending one.
        proxy.expect(kV5NoAuthGreeting).reply(kV5NoAuthChosen).hold();
        proxy.start();
        LogCapture log;
        vorn::sys_socket_t s = -1;
        // 22 is EINVAL. Version 4 reports a missing port before it connects, as SocksArguments
        // shows, but here a connection already exists and has to be closed on the way out.
        EXPECT_EQ(22, vorn::sys_tcp_connect_socks5(&s, proxy.address().c_str(), c.dest.c_str(),
                                                   nullptr, nullptr, 2000, nullptr));
        EXPECT_EQ(-1, s);
        EXPECT_THAT(log.lines(), ElementsAre(c.line));
        EXPECT_THAT(proxy.finish(), IsEmpty());
    }
}

TEST(Socks5, TruncatedRepliesCloseTheSocket) {
    // Each reply stops inside a different field: after the version byte, two bytes into an IPv4
    // address, three bytes into a name announced as ten, and one byte before the address type.
    struct Case {
        const char* name;
        std::string reply;
        bool stall;
        int result;
    } cases[] = {
        {"method reply cut", B({5}), false, 32},
        {"bound address cut", B({5, 0, 0, 1, 127, 0}), false, 32},
        {"bound name cut", B({5, 0, 0, 3, 10}) + "abc", false, 32},
        {"reply stalls", B({5, 0, 0}), true, 110},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy proxy;
        proxy.expect(kV5NoAuthGreeting);
        // The length selects the stage. A single byte is the cut method reply; anything longer is
        // taken as a cut connect reply and needs the whole first exchange before it. A new case
        // with a longer method reply would need another way to choose.
        if (c.reply.size() == 1) {
            proxy.reply(c.reply);
        } else {
            proxy.reply(kV5NoAuthChosen).expect(kV5RequestByAddress).reply(c.reply);
        }
        if (c.stall) proxy.hold();
        proxy.start();
        vorn::sys_socket_t s = -1;
        // The 150 ms limit applies to each case but is meant to run out only in the stalled one;
        // the others end when the proxy closes.
        EXPECT_EQ(c.result,
                  vorn::sys_tcp_connect_socks5(&s, proxy.address().c_str(), "127.0.0.2:443",
                                               nullptr, nullptr, 150, nullptr));
        EXPECT_EQ(-1, s);
        EXPECT_THAT(proxy.finish(), IsEmpty());
    }
}

// An inactivity limit of 0 means no limit, for the handshake waits as for the
// connect: a proxy that answers late is still waited for.
TEST(Socks5, ZeroInactivityLimitWaitsForLateReplies) {
    ScriptedProxy proxy;
    // There is a pause before each of the two replies, so both handshake waits are covered. If 0
    // were taken as an already expired limit, the first wait would fail before the method reply
    // arrived.
    proxy.expect(kV5NoAuthGreeting)
        .pause_ms(100)
        .reply(kV5NoAuthChosen)
        .expect(kV5RequestByAddress)
        .pause_ms(100)
        .reply(kV5GrantedIpv4);
    proxy.start();
    vorn::sys_socket_t s = -1;
    std::string bound;
    ASSERT_EQ(0, vorn::sys_tcp_connect_socks5(&s, proxy.address().c_str(), "127.0.0.2:443", nullptr,
                                              nullptr, 0, &bound));
    EXPECT_EQ("127.0.0.1:8080", bound);
    vorn::sys_close_socket(s);
    EXPECT_THAT(proxy.finish(), IsEmpty());
}

}  // namespace
