// The consumer connection's server list and login against the loopback record
// server and a scripted HTTPS token service: server-list texts and their trace
// lines, the attached socket, the Diffie-Hellman login whose credential the
// server decrypts (the three group sizes), the token login and every way it
// falls back, every failure's code and description, the attempt's time limit,
// and connection cycles with their retries and posted messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv_http_script_server.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "rt_record_server.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rt/vorn_RT_Properties.h"
#include "vorn/rtclients/internal/vorn_ConsumerConnection.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"

using qv_test::HttpScriptServer;
using qv_test::LogCapture;
using rt_peer::InitFault;
using rt_peer::InitMode;
using rt_peer::LoginScript;
using rt_peer::RecordServer;
using vorn::ConsumerConnection;
using vorn::JQW;
using vorn::RT_Message;

namespace {

// Elapsed times are measured on the steady clock, so setting the system time during a run cannot
// break a limit. The Diffie-Hellman test reads std::time instead, because the credential carries a
// calendar time.
typedef std::chrono::steady_clock CclClock;

// A login script for user "alice", serial "77", password "pw".
LoginScript ccl_script(int prime_bits = 1024) {
    LoginScript s;
    s.prime_bits = prime_bits;
    // User and serial are two fields here, while the client is given them as one text, "alice-77",
    // by ccl_login's default. A test that changes one side has to change the other, or the server
    // refuses the login.
    s.user = "alice";
    s.serial = "77";
    s.password = "pw";
    return s;
}

// The script with `tokens` on 127.0.0.1 named as the token service.
LoginScript ccl_token_script(const HttpScriptServer& tokens) {
    // Only the service's address is filled in. A test that expects a token login to be accepted
    // also sets `token` to the text its service hands out, since the record server compares
    // against the script.
    LoginScript s = ccl_script();
    s.token_host = "127.0.0.1:" + std::to_string(tokens.port());
    return s;
}

// Matches anywhere in a line, so callers can pass the fixed part of a text and leave out what
// varies, such as a port or whatever the logger puts in front.
bool ccl_has_line(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// Counts lines that begin with `prefix`, unlike ccl_has_line, which looks inside them. A line
// shorter than the prefix is not counted, as compare() then sees unequal lengths.
int ccl_count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

std::string ccl_field(const RT_Message& msg, int fid) { return msg.get(fid).to_string(); }

// get_connected_host's text, or "null".
std::string ccl_connected(ConsumerConnection& conn) {
    // The connection gives a null pointer while it has no server. It is turned into text here
    // because building a std::string from a null pointer is undefined, and the tests compare
    // strings.
    const char* host = conn.get_connected_host();
    return host != nullptr ? host : "null";
}

// A scripted frame carrying `msg`.
rt_peer::OutFrame ccl_out(char type, const RT_Message& msg) {
    rt_peer::OutFrame f;
    f.type = type;
    // An OutFrame holds the type apart from the body, so the first four characters of frame_of's
    // text are dropped. The request frames built by hand in the failure cases make the same cut.
    f.body = RecordServer::frame_of(type, msg).substr(4);
    return f;
}

// A port on 127.0.0.1 that nothing listens on.
std::string ccl_closed_host() {
    unsigned short port = 0;
    // A non-fatal check, since gtest's ASSERT macros return without a value and cannot be used in
    // a function that returns one. ccl_login uses EXPECT for the same reason.
    EXPECT_EQ(vorn::allocate_ephemeral_port(&port), 0);
    return "127.0.0.1:" + std::to_string(port);
}

// Gives each test a fresh connection and short times: 5 s for an attempt and 1 s between cycles.
// Most tests call connect() directly through ccl_login; the cycle tests use open() instead. Both
// ways end in the same teardown.
class ConsumerConnectionLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The property is set through a static call and so outlives a test. It is reset both here
        // and in TearDown, so that hosts trusted by one test cannot change how another treats its
        // token service.
        JQW::set_property("RT_TOKEN_HOSTS", "");
        m_conn.connect_wait_time_param = 5;
        m_conn.connect_retry_timer_param = 1;
    }
    void TearDown() override {
        // close() ends what open() started. The drop after it covers a test that only called
        // connect(), or one that left early through a failed ASSERT with its socket still open.
        m_conn.close(false);
        ccl_drop();
        JQW::set_property("RT_TOKEN_HOSTS", "");
    }

    // Closes a socket left by a successful connect outside open().
    void ccl_drop() {
        // disconnect() is called with the connection's lock held, as it changes state that the
        // connection's own thread may be using.
        m_conn.lock();
        m_conn.disconnect();
        m_conn.unlock();
    }

    // One connect over `host` with alice-77:pw.
    int ccl_login(const std::string& host, RT_Message* msg, const char* user = "alice-77",
                  const char* pass = "pw") {
        // A bad host text is reported but does not stop the call: connect() still runs, and the
        // caller sees its result as well. `host` goes through the same parsing as a server list,
        // so it also accepts the attached-socket name.
        EXPECT_EQ(m_conn.set_connection_info(host.c_str(), user, pass), vorn::RT_NO_ERROR);
        return m_conn.connect(msg);
    }

    ConsumerConnection m_conn;
};

// ---- server-list texts -----------------------------------------------------

TEST_F(ConsumerConnectionLoginTest, ServerListTextsAndTheirTraceLines) {
    // Trace output has to be on before the first set_connection_info, since the masked lines
    // checked at the end are written while the texts are parsed. It is switched off again as soon
    // as the lines are copied.
    vorn::Logger::set_debug(vorn::DEB_TRACE);
    LogCapture log;
    size_t sz = 0;

    EXPECT_EQ(m_conn.set_connection_info("srv-a:7000", "name-42", "secret"), vorn::RT_NO_ERROR);
    EXPECT_STREQ(m_conn.get_connection_info(&sz), "name-42:secret@srv-a:7000");
    EXPECT_EQ(sz, std::strlen("name-42:secret@srv-a:7000"));
    ASSERT_EQ(m_conn.connection_protocols.size(), 1u);
    // The stored entry is split at the dash into user "name" and serial "42", yet the text given
    // back above shows them joined again as "name-42".
    EXPECT_EQ(m_conn.connection_protocols[0]->user, "name");
    EXPECT_EQ(m_conn.connection_protocols[0]->serial, "42");

    // Three servers: the second and third take the first's user and password.
    EXPECT_EQ(m_conn.set_connection_info("u1:p1@h1:1|h2:2|u3@h3:3"), vorn::RT_NO_ERROR);
    EXPECT_STREQ(m_conn.get_connection_info(&sz), "u1:p1@h1:1|u1:p1@h2:2|u3@h3:3");
    // The text returned holds the whole list, but the size is that of the last entry's text, 7 for
    // "u3@h3:3". With a single server the two agree, as in the first check. The third entry names
    // its own user, keeps it, and shows no password.
    EXPECT_EQ(sz, std::strlen("u3@h3:3"));
    // No user at all: the host alone.
    EXPECT_EQ(m_conn.set_connection_info("h9:9"), vorn::RT_NO_ERROR);
    // The size pointer is optional; a caller that wants just the text passes null.
    EXPECT_STREQ(m_conn.get_connection_info(nullptr), "h9:9");

    // An invalid second server text keeps the first entry.
    EXPECT_EQ(m_conn.set_connection_info("u1:p1@h1:1|hxqrt://u2:p2@|h3:3"), vorn::RT_E_INVAL);
    EXPECT_STREQ(m_conn.get_connection_info(nullptr), "u1:p1@h1:1");

    const std::vector<std::string> lines = log.snapshot();
    vorn::Logger::clear_debug();
    EXPECT_TRUE(ccl_has_line(lines, "set_connection {name}:{***}@srv-a:7000"));
    EXPECT_TRUE(ccl_has_line(lines, "parse_connection_info {u1}:{***}@h1:1"));
    EXPECT_TRUE(ccl_has_line(lines, "parse_connection_info {u1}:{***}@h2:2"));
    EXPECT_TRUE(ccl_has_line(lines, "parse_connection_info {u3}:{***}@h3:3"));
    // Passwords are printed between braces as {***}, so an unmasked "p1" is searched for with its
    // braces. "secret" is distinctive enough to be searched for bare.
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("secret"), std::string::npos) << l;
        EXPECT_EQ(l.find("{p1}"), std::string::npos) << l;
    }
}

TEST_F(ConsumerConnectionLoginTest, EmptyListFailsAtOnceAndLeavesTheResult) {
    RT_Message msg;
    // A marker to show that this failure does not write to the message. The other failing attempts
    // in these tests do fill it in, with a key, a code and a description, so callers must go by
    // the return value here.
    msg.set_key("UNTOUCHED");
    EXPECT_EQ(m_conn.connect(&msg), vorn::RT_E_INVAL);
    EXPECT_STREQ(msg.get_key(), "UNTOUCHED");
    EXPECT_EQ(ccl_connected(m_conn), "null");
}

TEST_F(ConsumerConnectionLoginTest, AttachedSocketIsUsedOnceWithoutTraffic) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    RT_Message msg;
    // For an attached socket the user text carries the descriptor number. The connection then owns
    // fds[0] and closes it on disconnect, which is why the test closes only fds[1].
    ASSERT_EQ(ccl_login("&attach_socket&", &msg, std::to_string(fds[0]).c_str(), ""), 0);
    EXPECT_STREQ(msg.get_key(), "CONNECTED");
    EXPECT_EQ(msg.get_error(), vorn::RT_NO_ERROR);
    EXPECT_EQ(ccl_field(msg, vorn::FIDS::USER_HOST), "&attach_socket&");
    EXPECT_EQ(m_conn.server_sock, fds[0]);
    std::string host;
    EXPECT_TRUE(m_conn.get_connected_host(host));
    EXPECT_EQ(host, "&attach_socket&");

    // Nothing was written to the descriptor.
    char byte;
    int n = 0;
    // The peer end is made non-blocking first: with nothing to read, a blocking read would hang
    // the test. The read then gives 11, EAGAIN on Linux, instead of a byte or an end of file.
    EXPECT_EQ(vorn::sys_so_set_blocking(fds[1], false), 0);
    EXPECT_EQ(vorn::sys_read(fds[1], &byte, 1, &n), 11);

    // The descriptor is spent: the next attempt waits for a new one (and its
    // disconnect closes the one in use).
    EXPECT_EQ(m_conn.connect(&msg), vorn::RT_E_INVAL);
    EXPECT_STREQ(msg.get_key(), "DISCONNECTED");
    EXPECT_EQ(msg.get_error(), vorn::RT_E_INVAL);
    EXPECT_STREQ(msg.get_error_description(), "waiting for new socket attachment");
    EXPECT_EQ(m_conn.server_sock, -1);
    EXPECT_EQ(ccl_connected(m_conn), "null");
    ::close(fds[1]);
}

// ---- the Diffie-Hellman login ------------------------------------------------

TEST_F(ConsumerConnectionLoginTest, DiffieHellmanCredentialDecryptsToTheLayout) {
    struct Case {
        int prime_bits;
        const char* user_text;
        const char* password;
        const char* user;
        const char* serial;
        // The plain text is the login text, a NUL, four bytes of time, then the pad. The pad runs
        // from 1 to 16, since a text that already fills a block gets a whole block more. The cases
        // take both ends, 16 and 1, and one value between.
        size_t pad;                  // 16 - (length of user[-serial]:password NUL time) % 16
        rt_peer::Chunking chunking;  // of the init message and the answer
    } const cases[] = {
        // 11 + 1 + 4 = 16: a full block of pad bytes
        {1024, "alice-77", "pw", "alice", "77", 16, rt_peer::Chunking::Plain},
        {1536, "bob", "secret", "bob", "", 1, rt_peer::Chunking::Plain},      // 10 + 1 + 4 = 15
        {2048, "carol-9", "p", "carol", "9", 2, rt_peer::Chunking::Deflate},  // 9 + 1 + 4 = 14
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prime_bits);
        LoginScript s = ccl_script(c.prime_bits);
        s.user = c.user;
        s.serial = c.serial;
        s.password = c.password;
        s.login_chunking = c.chunking;
        RecordServer server(s);
        ASSERT_TRUE(server.start());

        RT_Message msg;
        // Taken before the login and cut to 32 bits like the four-byte time in the credential. The
        // server's record may then be at most 2 s later, which leaves room for a slow run and for
        // a tick of the second.
        const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
        ASSERT_EQ(ccl_login(server.host(), &msg, c.user_text, c.password), 0);
        EXPECT_STREQ(msg.get_key(), "CONNECTED");
        EXPECT_EQ(msg.get_error(), vorn::RT_NO_ERROR);
        EXPECT_EQ(ccl_field(msg, vorn::FIDS::USER_HOST), server.host());
        EXPECT_EQ(ccl_connected(m_conn), server.host());
        EXPECT_NE(m_conn.server_sock, -1);

        const std::vector<rt_peer::LoginRecord> logins = server.logins();
        ASSERT_EQ(logins.size(), 1u);
        const rt_peer::LoginRecord& r = logins[0];
        // The script server decrypts the credential with its own side of the key exchange. If that
        // fails or a field differs, `failure` says why, so it is printed along with the check.
        EXPECT_TRUE(r.accepted) << r.failure;
        EXPECT_FALSE(r.token_login);
        EXPECT_EQ(r.prime_bits, c.prime_bits);
        EXPECT_EQ(r.user, c.user);
        EXPECT_EQ(r.serial, c.serial);
        EXPECT_EQ(r.password, c.password);
        EXPECT_EQ(r.pad, c.pad);
        EXPECT_GE(r.time, before);
        EXPECT_LE(r.time, before + 2);
        EXPECT_EQ(r.plain.size() % 16, 0u);
        // The credential on the wire is exactly as long as the padded plain text. For alice that
        // is 11 + 1 + 4 + 16 = 32 bytes; for the other two it is 16.
        EXPECT_EQ(r.request.auth_token.size(), r.plain.size());
        EXPECT_EQ(r.request.tag, 2);
        EXPECT_EQ(r.request.type, vorn::RT_Request::REQUEST_TYPE_LOGIN);
        EXPECT_EQ(r.request.symbol_type, vorn::RT_Request::SYMBOL_TYPE_UNKNOWN);
        EXPECT_EQ(r.request.service, "LOGIN");
        EXPECT_EQ(r.request.options, hxqrt_label);
        // The client's public value in upper-case hex, about the prime's size.
        EXPECT_EQ(r.request.key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        // One hex digit is 4 bits, so a 1024-bit prime allows 256 digits at most. The public value
        // is random and its leading zeros may be left out, so up to 16 digits fewer are accepted,
        // here 240 to 256.
        EXPECT_GE(r.request.key.size() * 4, static_cast<size_t>(c.prime_bits) - 64);
        EXPECT_LE(r.request.key.size() * 4, static_cast<size_t>(c.prime_bits));
        // Disconnects while this case's server still exists, so the next case starts without a
        // socket and talks to its own server.
        ccl_drop();
    }
}

// The generator, prime and public-key texts are read as their leading hex
// digits: what follows them is passed over and the login goes through.
// The record connection is the consumer's own: a program the process
// starts does not hold it.
TEST_F(ConsumerConnectionLoginTest, RecordConnectionIsCloseOnExec) {
    RecordServer server(ccl_script());
    ASSERT_TRUE(server.start());
    RT_Message msg;
    ASSERT_EQ(ccl_login(server.host(), &msg), 0);
    // This has to be fatal. Asked about descriptor -1, fcntl would return -1, which has the
    // FD_CLOEXEC bit set like all others, and the check below would pass without a socket.
    ASSERT_NE(m_conn.server_sock, -1);
    EXPECT_NE(0, ::fcntl(m_conn.server_sock, F_GETFD) & FD_CLOEXEC);
}

TEST_F(ConsumerConnectionLoginTest, DiffieHellmanTextsAreReadAsTheirLeadingHexDigits) {
    // The texts with a NUL are built with an explicit length, as a plain literal would end at the
    // NUL and leave out the tail. None of the tails starts with a hex digit; one that did would
    // lengthen the number and change its value.
    const std::string tails[] = {std::string(1, '\0'), "\n", std::string("\0\n", 2), "xyz"};
    for (const std::string& tail : tails) {
        SCOPED_TRACE(::testing::PrintToString(tail));
        LoginScript s = ccl_script();
        s.dh_text_tail = tail;
        RecordServer server(s);
        ASSERT_TRUE(server.start());
        RT_Message msg;
        ASSERT_EQ(ccl_login(server.host(), &msg), 0);
        EXPECT_STREQ(msg.get_key(), "CONNECTED");
        ASSERT_EQ(server.logins().size(), 1u);
        EXPECT_TRUE(server.logins()[0].accepted) << server.logins()[0].failure;
        ccl_drop();
    }
}

// A keepalive in the same read as the init message is answered and the login
// goes on at once instead of waiting for the socket again.
TEST_F(ConsumerConnectionLoginTest, KeepaliveBeforeTheInitMessageDoesNotStallTheLogin) {
    LoginScript s = ccl_script();
    // The keepalive is queued ahead of the init message, so the client can receive both in one
    // read and has to go on with what it has already buffered.
    s.before_init.push_back(ccl_out('C', RecordServer::control_message("KA_REQ")));
    RecordServer server(s);
    ASSERT_TRUE(server.start());
    RT_Message msg;
    const CclClock::time_point t0 = CclClock::now();
    ASSERT_EQ(ccl_login(server.host(), &msg), 0);
    // Two seconds is well below the fixture's 5 s attempt limit. A client that went back to
    // waiting on the socket, with the init message already in its buffer, would sit there until
    // the attempt ran out.
    EXPECT_LT(CclClock::now() - t0, std::chrono::seconds(2));
    EXPECT_STREQ(msg.get_key(), "CONNECTED");
}

// ---- the token login -----------------------------------------------------------

TEST_F(ConsumerConnectionLoginTest, TokenLoginAndItsFallbacks) {
    // Both values reach the same local service. What differs is the name: "localhost" is not the
    // host text the record server was reached by, so it counts as another host and has to be
    // listed in RT_TOKEN_HOSTS.
    enum Host { SameHost, Localhost };
    struct Case {
        const char* what;
        HttpScriptServer::Tls tls;
        std::string response;  // empty: the service is not reached
        Host host;
        // Hosts are separated by commas. In the last case "LocalHost" after a comma and a blank
        // lets "localhost" through, so neither letter case nor the blank matters, and an unrelated
        // first entry does no harm.
        const char* trusted_hosts;
        bool token_login;
        // The code in the fallback line tells two groups apart: a 401 and an untrusted host both
        // give -64, while a 500 and an untrusted certificate both give -61.
        std::vector<std::string> lines;  // lines expected in the log
    } const cases[] = {
        {"200",
         HttpScriptServer::Tls::Trusted,
         HttpScriptServer::response("HTTP/1.1 200 OK", {}, "tok-123"),
         SameHost,
         "",
         true,
         {}},
        {"401",
         HttpScriptServer::Tls::Trusted,
         HttpScriptServer::response("HTTP/1.1 401 Unauthorized", {}, "no"),
         SameHost,
         "",
         false,
         {"Error authenticating: Unauthorized",
          "Error authenticating with Tarn: -64. Trying old auth scheme"}},
        {"500",
         HttpScriptServer::Tls::Trusted,
         HttpScriptServer::response("HTTP/1.1 500 Oops", {}, ""),
         SameHost,
         "",
         false,
         {"Error receiving response from auth server: Oops(500)",
          "Error authenticating with Tarn: -61. Trying old auth scheme"}},
        {"certificate not trusted",
         HttpScriptServer::Tls::Untrusted,
         HttpScriptServer::response("HTTP/1.1 200 OK", {}, "tok-123"),
         SameHost,
         "",
         false,
         {"Error receiving response from auth server: 60",
          "Error authenticating with Tarn: -61. Trying old auth scheme"}},
        {"other host, not listed",
         HttpScriptServer::Tls::Trusted,
         "",
         Localhost,
         "",
         false,
         {"Token service host not trusted: localhost:",
          "Error authenticating with Tarn: -64. Trying old auth scheme"}},
        {"other host, only a suffix listed",
         HttpScriptServer::Tls::Trusted,
         "",
         Localhost,
         "example.invalid, .host",
         false,
         {"Token service host not trusted: localhost:"}},
        {"other host, listed",
         HttpScriptServer::Tls::Trusted,
         HttpScriptServer::response("HTTP/1.1 200 OK", {}, "tok-123"),
         Localhost,
         "example.invalid, LocalHost",
         true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpScriptServer tokens(c.tls);
        // The service is scripted only where a connection is expected. Where the host check should
        // stop the client, there is no answer to give, and the accept count is checked further
        // down.
        if (!c.response.empty()) tokens.on_connection().respond(c.response).close();
        tokens.start();
        // Set after start() and before the login, so that the client finds this service's
        // certificate file. It lasts for one pass of the loop, as each case has a service of its
        // own.
        qv_test::ScopedEnv ca("QUILLORA_CA_FILE", tokens.ca_file());
        JQW::set_property("RT_TOKEN_HOSTS", c.trusted_hosts);

        LoginScript s = ccl_script();
        s.token = "tok-123";
        s.token_host =
            (c.host == SameHost ? "127.0.0.1:" : "localhost:") + std::to_string(tokens.port());
        RecordServer server(s);
        ASSERT_TRUE(server.start());

        LogCapture log;
        RT_Message msg;
        // The login succeeds in every case, whatever the token service did. A fallback therefore
        // does not show in the result; it shows in the log lines and in the kind of request the
        // record server saw.
        ASSERT_EQ(ccl_login(server.host(), &msg), 0);
        EXPECT_STREQ(msg.get_key(), "CONNECTED");
        const std::vector<std::string> lines = log.snapshot();
        for (const std::string& l : c.lines) EXPECT_TRUE(ccl_has_line(lines, l)) << l;

        const std::vector<rt_peer::LoginRecord> logins = server.logins();
        ASSERT_EQ(logins.size(), 1u);
        EXPECT_TRUE(logins[0].accepted) << logins[0].failure;
        EXPECT_EQ(logins[0].token_login, c.token_login);
        if (c.token_login) {
            const vorn::RT_RequestRep& r = logins[0].request;
            // The token goes out just as the service gave it, under tag 3. A Diffie-Hellman login,
            // as checked above, uses tag 2, puts the client's public value in the key and sends an
            // encrypted credential.
            EXPECT_EQ(r.tag, 3);
            EXPECT_EQ(r.type, vorn::RT_Request::REQUEST_TYPE_LOGIN);
            EXPECT_EQ(r.service, "LOGIN");
            EXPECT_EQ(r.key, "");
            EXPECT_EQ(r.options, hxqrt_label);
            EXPECT_EQ(r.auth_token, "tok-123");
        }
        // The password reaches the service only when it is trusted.
        const std::vector<std::string> requests = tokens.requests();
        if (c.response.empty()) {
            // Not even a TCP connection was accepted, so the host is judged before the client
            // connects and not after a handshake.
            EXPECT_EQ(tokens.accept_count(), 0);
        } else if (c.tls == HttpScriptServer::Tls::Trusted) {
            ASSERT_EQ(requests.size(), 1u);
            // 42 is the length of this request line with its CR and LF, so the comparison covers
            // the whole line and nothing of the headers.
            EXPECT_EQ(requests[0].compare(0, 42, "GET /QuillOraTokenAuth/getToken HTTP/1.1\r\n"), 0)
                << requests[0];
            // Each header is looked for with the line ends on both sides, which pins the full
            // value: the user has to be "alice" and not the "alice-77" that was passed in, with
            // the serial in a header of its own.
            EXPECT_NE(requests[0].find("\r\nX-Hxq-Username: alice\r\n"), std::string::npos);
            EXPECT_NE(requests[0].find("\r\nX-Hxq-Serial: 77\r\n"), std::string::npos);
            EXPECT_NE(requests[0].find("\r\nX-Hxq-Password: pw\r\n"), std::string::npos);
        }
        ccl_drop();
    }
}

// The socket dump of the LOGIN request shows neither the token nor the
// password, as text or as hex (the token request's header trace is censored
// by the HTTP client).
TEST_F(ConsumerConnectionLoginTest, TokenLoginSocketDumpShowsNoSecret) {
    HttpScriptServer tokens(HttpScriptServer::Tls::Trusted);
    tokens.on_connection()
        .respond(HttpScriptServer::response("HTTP/1.1 200 OK", {}, "tok-s3cr3t-9"))
        .close();
    tokens.start();
    qv_test::ScopedEnv ca("QUILLORA_CA_FILE", tokens.ca_file());
    LoginScript s = ccl_token_script(tokens);
    s.token = "tok-s3cr3t-9";
    RecordServer server(s);
    ASSERT_TRUE(server.start());

    // Raises the level to debug and keeps the old one to put back. Both this and the socket dump
    // below apply to the whole process, not to this connection.
    const vorn::LogLevel level = vorn::Logger::log_level(vorn::VORN_LOG_DEBUG);
    vorn::Logger::set_debug(vorn::DEB_SOCKET_OUT, "*");  // every socket
    std::vector<std::string> lines;
    {
        // The block ends the capture before the logger is set back, and the lines are copied out
        // for the checks that follow.
        LogCapture log;
        RT_Message msg;
        // EXPECT and not ASSERT: leaving here would skip the two calls that restore the logger.
        // The password differs from the script's "pw", so a fallback to Diffie-Hellman would be
        // refused; success means the token was used. It shares "s3cr3t" with the token, so one
        // search finds either.
        EXPECT_EQ(ccl_login(server.host(), &msg, "alice-77", "pw-s3cr3t-8"), 0);
        lines = log.snapshot();
    }
    vorn::Logger::clear_debug();
    vorn::Logger::log_level(level);
    ASSERT_EQ(server.logins().size(), 1u);
    EXPECT_TRUE(server.logins()[0].token_login);

    // Shows that the dump really ran and reached the login request. Without this, the searches
    // below would also pass on a log with no dump in it.
    EXPECT_TRUE(ccl_has_line(lines, "data: (login request not shown)"));
    // Nor "s3cr3t" as the dump's hex column would show it.
    for (const std::string& l : lines) {
        EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
        EXPECT_EQ(l.find("73 33 63 72 33 74"), std::string::npos) << l;
    }
}

// A token service answering 200 with `token` after `pause_ms`; the client
// trusts its certificate while this lives.
struct CclLateTokens {
    CclLateTokens(int pause_ms, const std::string& token) : tokens(HttpScriptServer::Tls::Trusted) {
        // The request is read before the pause, so it is already in requests() while the service
        // keeps silent. Tests use that to know the client is waiting for its answer.
        tokens.on_connection().read_request().pause_ms(pause_ms).send(
            HttpScriptServer::response("HTTP/1.1 200 OK", {}, token));
        tokens.start();
        ca.emplace("QUILLORA_CA_FILE", tokens.ca_file());
    }
    HttpScriptServer tokens;
    // An optional because it can only be filled once the service has started. Being declared after
    // `tokens`, it is destroyed first, so the variable is gone before the service is.
    std::optional<qv_test::ScopedEnv> ca;
};

// The token request runs without the connection lock and is not cut at 10 s:
// a service answering after 11 s still gives a token login within the
// attempt's 60 s. An empty serial is still sent as a header.
TEST_F(ConsumerConnectionLoginTest, SlowTokenServiceHoldsNoLockAndIsNotCutAtTenSeconds) {
    CclLateTokens late(11000, "late-token");
    HttpScriptServer& tokens = late.tokens;
    LoginScript s = ccl_token_script(tokens);
    s.serial = "";
    s.token = "late-token";
    RecordServer server(s);
    ASSERT_TRUE(server.start());
    // The fixture's 5 s would end the attempt before the service answers at 11 s.
    m_conn.connect_wait_time_param = 60;

    RT_Message msg;
    int rc = -1;
    // The attempt needs its own thread so that this one can use the connection meanwhile. `rc` and
    // `msg` are written over there and may be read only after the join.
    std::thread attempt([&] { rc = ccl_login(server.host(), &msg, "alice"); });
    // Waits up to 2 s, in steps of 10 ms, for the request to arrive. From then on the attempt is
    // inside its wait for the token.
    for (int i = 0; i < 200 && tokens.requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(tokens.requests().size(), 1u);
    const CclClock::time_point t0 = CclClock::now();
    // The service stays silent for about 9 s or more after this point. A lock held across the
    // token request would make these calls wait for seconds; 300 ms leaves room for scheduling
    // alone.
    m_conn.get_connection_info(nullptr);
    m_conn.getFD();
    EXPECT_LT(CclClock::now() - t0, std::chrono::milliseconds(300));
    attempt.join();

    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(msg.get_key(), "CONNECTED");
    ASSERT_EQ(server.logins().size(), 1u);
    EXPECT_TRUE(server.logins()[0].token_login);
    EXPECT_TRUE(server.logins()[0].accepted) << server.logins()[0].failure;
    EXPECT_NE(tokens.requests()[0].find("\r\nX-Hxq-Serial:"), std::string::npos);
}

// The token request ends with the attempt's time (2 s here): the service
// still silent then, the attempt fails as timed out.
TEST_F(ConsumerConnectionLoginTest, TokenRequestEndsWithTheAttemptsTime) {
    CclLateTokens late(3000, "too-late");
    HttpScriptServer& tokens = late.tokens;
    RecordServer server(ccl_token_script(tokens));
    ASSERT_TRUE(server.start());
    // The service answers after 3 s, a second later than the attempt allows, so the limit decides
    // the outcome and not the service.
    m_conn.connect_wait_time_param = 2;

    LogCapture log;
    RT_Message msg;
    // Here there is no fallback, unlike with the other token failures: the Diffie-Hellman login
    // would have to run within the same attempt, whose time is used up. The caller sees 110 and
    // the timeout text.
    EXPECT_EQ(ccl_login(server.host(), &msg), 110);
    EXPECT_STREQ(msg.get_key(), "DISCONNECTED");
    EXPECT_STREQ(msg.get_error_description(), "Connection Timed Out");
    EXPECT_TRUE(ccl_has_line(log.snapshot(), "Error receiving response from auth server: 28"));
    EXPECT_EQ(tokens.requests().size(), 1u);
}

// A token service whose answer never ends: the fetch fails once the answer
// passes 1 MiB, long before its time limit, with a line naming the host and
// the bound, and the login goes on with Diffie-Hellman. The service could
// hand over little more than the bound before the consumer left.
TEST_F(ConsumerConnectionLoginTest, EndlessTokenAnswerStopsAtTheBound) {
    HttpScriptServer tokens(HttpScriptServer::Tls::Trusted);
    // The headers announce 10^12 bytes and the service offers 1 GiB, 1024 times the bound of
    // 1048576, so it cannot run dry before the client gives up.
    tokens.on_connection()
        .read_request()
        .send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n")
        .flood(size_t(1) << 30);
    tokens.start();
    qv_test::ScopedEnv ca("QUILLORA_CA_FILE", tokens.ca_file());
    LoginScript s = ccl_token_script(tokens);
    RecordServer server(s);
    ASSERT_TRUE(server.start());
    // Long enough that the size bound ends the fetch and not the time limit, and that there is
    // time left for the second login.
    m_conn.connect_wait_time_param = 60;

    LogCapture log;
    RT_Message msg;
    ASSERT_EQ(ccl_login(server.host(), &msg), 0);
    EXPECT_STREQ(msg.get_key(), "CONNECTED");
    const std::vector<std::string> lines = log.snapshot();
    EXPECT_TRUE(ccl_has_line(lines,
                             "Error receiving response from auth server: answer from "
                             "127.0.0.1:" +
                                 std::to_string(tokens.port()) + " larger than 1048576 bytes"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(ccl_has_line(lines, "Error authenticating with Tarn: -61. Trying old auth scheme"));
    ASSERT_EQ(server.logins().size(), 1u);
    EXPECT_FALSE(server.logins()[0].token_login);
    // The service is stopped before its byte count is read, so the figure can no longer grow.
    tokens.stop();
    // Bytes handed to the socket buffers count even if the client never read them, hence a loose
    // limit. 64 MiB is a sixteenth of what was on offer, so it still shows that the stream was cut
    // off.
    EXPECT_LT(tokens.flooded_bytes(), size_t(64) << 20);
}

// ---- failures -----------------------------------------------------------------------

TEST_F(ConsumerConnectionLoginTest, EveryFailureLeavesItsCodeAndDescription) {
    struct Case {
        const char* what;
        LoginScript script;
        // Expected both as connect()'s return value and as the message's error; the two have to
        // agree.
        int error;
        const char* description;
        const char* line;  // a log line the failure writes
        // A refusal is the server's own answer, whose key is CONNECTED.
        const char* key = "DISCONNECTED";
    };
    // Builds a script from the usual one with a single change. Each call starts from a fresh
    // ccl_script(), so a fault set for one case cannot reach another.
    auto with = [](auto change) {
        LoginScript s = ccl_script();
        change(s);
        return s;
    };
    // Faults in the init message share one code and one description, so only the log line tells
    // them apart. The server values 0, 1, p-1 and p lie just outside 2 to p-2: raised to any power
    // they give 0, 1 or p-1, so the shared secret would not depend on a secret exponent. The prime
    // sizes 768 and 3072 lie below and above the three that the login test accepts.
    const std::vector<Case> cases = {
        {"salt of 31 bytes", with([](LoginScript& s) { s.init_fault = InitFault::ShortSalt; }),
         vorn::RT_E_UNKNOWN, "Couldn't build login request", "Invalid params in init_msg ->"},
        {"no salt", with([](LoginScript& s) { s.init_fault = InitFault::NoSalt; }),
         vorn::RT_E_UNKNOWN, "Couldn't build login request", "Invalid params in init_msg ->"},
        {"no generator", with([](LoginScript& s) { s.init_fault = InitFault::NoGenerator; }),
         vorn::RT_E_UNKNOWN, "Couldn't build login request", "Invalid params in init_msg ->"},
        {"generator 1", with([](LoginScript& s) { s.init_fault = InitFault::GeneratorOne; }),
         vorn::RT_E_UNKNOWN, "Couldn't build login request", "DH generator refused"},
        {"server value 0", with([](LoginScript& s) { s.init_fault = InitFault::PublicZero; }),
         vorn::RT_E_UNKNOWN, "Couldn't build login request", "DH server public key refused"},
        {"server value 1", with([](LoginScript& s) { s.init_fault = InitFault::PublicOne; }),
         vorn::RT_E_UNKNOWN, "Couldn't build login request", "DH server public key refused"},
        {"server value p-1", with([](LoginScript& s) { s.init_fault = InitFault::PublicPMinus1; }),
         vorn::RT_E_UNKNOWN, "Couldn't build login request", "DH server public key refused"},
        {"server value p", with([](LoginScript& s) { s.init_fault = InitFault::PublicP; }),
         vorn::RT_E_UNKNOWN, "Couldn't build login request", "DH server public key refused"},
        {"768-bit prime", with([](LoginScript& s) { s.prime_bits = 768; }), vorn::RT_E_UNKNOWN,
         "Couldn't build login request", "DH prime of 768 bits refused"},
        {"3072-bit prime", with([](LoginScript& s) { s.prime_bits = 3072; }), vorn::RT_E_UNKNOWN,
         "Couldn't build login request", "DH prime of 3072 bits refused"},
        {"server closes before the init message",
         with([](LoginScript& s) { s.init_mode = InitMode::Close; }), 32, "Reading init message",
         "Reading init msg 127.0.0.1:"},
        {"server closes instead of answering",
         with([](LoginScript& s) { s.answer_mode = rt_peer::AnswerMode::Close; }), 32,
         "Reading login message", "Reading login msg 127.0.0.1:"},
        {"wrong password", with([](LoginScript& s) { s.password = "other"; }), vorn::RT_E_ACCESS,
         "Invalid login", "RT: authentication failure ", "CONNECTED"},
        {"server refuses", with([](LoginScript& s) {
             // The server's own code and text have to reach the caller unchanged, in contrast to
             // the failures the client finds, whose descriptions name the step it was in.
             s.answer_mode = rt_peer::AnswerMode::Refuse;
             s.refuse_error = vorn::RT_E_LIMIT;
             s.refuse_description = "Too many sessions";
         }),
         vorn::RT_E_LIMIT, "Too many sessions", "RT: authentication failure ", "CONNECTED"},
        {"a request frame before the init message", with([](LoginScript& s) {
             // A request is something a client sends, so receiving one breaks the protocol. The
             // client closes at once and does not skip it to look for the init message.
             vorn::RT_RequestRep req;
             s.before_init.push_back({'Q', RecordServer::frame_of(req).substr(4)});
         }),
         vorn::RT_E_PROTOCOL, "Reading init message",
         "RT: Bad Protocol, Closing connection.  Msg type: Q"},
        // Line control frames read while the answer is awaited leave the
        // result a "DISCONNECTED" one.
        {"a keepalive, then a request frame, before the answer", with([](LoginScript& s) {
             // The order matters: the keepalive is handled first and must not count as the answer,
             // nor leave its own key in the result when the request frame after it ends the
             // attempt.
             s.before_answer.push_back(
                 RecordServer::out_frame('C', RecordServer::control_message("KA_REQ")));
             vorn::RT_RequestRep req;
             s.before_answer.push_back({'Q', RecordServer::frame_of(req).substr(4)});
         }),
         vorn::RT_E_PROTOCOL, "Reading login message",
         "RT: Bad Protocol, Closing connection.  Msg type: Q"},
        {"a RECONNECT before the answer", with([](LoginScript& s) {
             // Unlike a keepalive, this control message ends the attempt: the client gives up the
             // connection and reports RT_E_NO_CONN, though the server has not closed it.
             s.before_answer.push_back(
                 RecordServer::out_frame('C', RecordServer::control_message("RECONNECT", 5)));
         }),
         vorn::RT_E_NO_CONN, "Reading login message", "Reading login msg 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordServer server(c.script);
        ASSERT_TRUE(server.start());
        LogCapture log;
        RT_Message msg;
        EXPECT_EQ(ccl_login(server.host(), &msg), c.error);
        EXPECT_STREQ(msg.get_key(), c.key);
        EXPECT_EQ(msg.get_error(), c.error);
        EXPECT_STREQ(msg.get_error_description(), c.description);
        // The host field is set on success only. A refused login has the key CONNECTED as well, so
        // the key alone does not tell a caller that it is logged in; the error code does.
        EXPECT_FALSE(msg.exists(vorn::FIDS::USER_HOST));
        EXPECT_TRUE(ccl_has_line(log.snapshot(), c.line)) << c.line;
        // connect() closes its socket itself when it fails, so this loop needs no ccl_drop between
        // cases.
        EXPECT_EQ(m_conn.server_sock, -1);
        EXPECT_EQ(ccl_connected(m_conn), "null");
    }
}

TEST_F(ConsumerConnectionLoginTest, FailuresBeforeAnyServerSpeaks) {
    // Made once and used twice: for the refused connection and, further down, for the shutdown
    // check.
    const std::string closed = ccl_closed_host();
    struct Case {
        const char* what;
        std::string host;
        // The resolver's code depends on the system, so that case checks just that it is not zero
        // and that the message holds the same value.
        int error;  // 0: any positive code
        const char* description;
        const char* line;
        // Compared with the line directly before `line`, so the cause has to be logged first and
        // with nothing in between.
        std::string cause;  // the line just before, naming the cause
    } const cases[] = {
        {"unresolvable host", "nohost.invalid:7000", 0, "gethostbyname() failure",
         "RT: connect() failed to resolve current connection for:nohost.invalid:7000 e:",
         "RT: cannot resolve nohost.invalid:7000: "},
        {"nothing listens", closed, 111, "TCP Connection failed", "TCP Connection failed e:111",
         "RT: connecting to " + closed + "[" + closed + "]: Connection refused (111)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        RT_Message msg;
        const int rc = ccl_login(c.host, &msg);
        if (c.error != 0)
            EXPECT_EQ(rc, c.error);
        else
            EXPECT_NE(rc, 0);
        EXPECT_STREQ(msg.get_key(), "DISCONNECTED");
        EXPECT_EQ(msg.get_error(), rc);
        EXPECT_STREQ(msg.get_error_description(), c.description);
        const std::vector<std::string> lines = log.snapshot();
        EXPECT_TRUE(ccl_has_line(lines, c.line)) << c.line;
        const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(c.line) != std::string::npos;
        });
        // Guards the step back: std::prev on begin() is undefined, and this also stops the test
        // when the log is empty.
        ASSERT_NE(at, lines.begin());
        // rfind with position 0 can match only at the start of the line, so this asks whether the
        // line begins with the cause.
        EXPECT_EQ(std::prev(at)->rfind(c.cause, 0), 0u) << *std::prev(at);
    }

    // A connection being closed ends the attempt before it starts.
    RT_Message msg;
    // Set by hand to stand for a close in progress. The host is the port nobody listens on, which
    // gave 111 above, so getting RT_E_SHUTDOWN shows that the flag is looked at before connecting.
    // It is cleared again before teardown.
    m_conn.shutdown = true;
    EXPECT_EQ(ccl_login(closed, &msg), vorn::RT_E_SHUTDOWN);
    m_conn.shutdown = false;
    EXPECT_STREQ(msg.get_key(), "DISCONNECTED");
    EXPECT_STREQ(msg.get_error_description(), "Shutdown");
}

// The attempt's time limit (60 s, 1 s here) also ends a silent server.
TEST_F(ConsumerConnectionLoginTest, SilentServerTimesOut) {
    LoginScript s = ccl_script();
    // The TCP connection succeeds but no init message follows, so the wait for the first message
    // is what uses up the time.
    s.init_mode = InitMode::Silent;
    RecordServer server(s);
    ASSERT_TRUE(server.start());
    m_conn.connect_wait_time_param = 1;
    LogCapture log;
    RT_Message msg;
    const CclClock::time_point t0 = CclClock::now();
    EXPECT_EQ(ccl_login(server.host(), &msg), 110);
    // Stays under 2 s on purpose: if the connect and the read each had a limit of 1 s of their own
    // and used it up, the attempt would take longer than this.
    EXPECT_LT(CclClock::now() - t0, std::chrono::milliseconds(1900));
    EXPECT_EQ(msg.get_error(), 110);
    EXPECT_STREQ(msg.get_error_description(), "Connection Timed Out");
    EXPECT_TRUE(
        ccl_has_line(log.snapshot(), "RT: connect() time out: " + server.host() + "[127.0.0.1:"));
    EXPECT_TRUE(ccl_has_line(log.snapshot(), "RT: connecting to " + server.host() +
                                                 "[127.0.0.1:" + std::to_string(server.port()) +
                                                 "] timed out after 1 s"));
}

// ---- connection cycles -----------------------------------------------------------------

// The list is tried in order; the later servers take the first one's user and
// password; the success is posted with the host in field 8999.
TEST_F(ConsumerConnectionLoginTest, CycleTriesTheListInOrderAndPostsConnected) {
    LoginScript s = ccl_script();
    s.serial = "";
    RecordServer server(s);
    ASSERT_TRUE(server.start());
    const std::string closed = ccl_closed_host();
    // Only the first entry has a user and password. The first two fail in different ways, one at
    // the connect and one at name lookup, and the third is the live server.
    const std::string list = "alice:pw@" + closed + "|nohost.invalid:7000|" + server.host();
    ASSERT_EQ(m_conn.set_connection_info(list.c_str()), vorn::RT_NO_ERROR);

    LogCapture log;
    // An asynchronous open: the return value says only that the connection was started, and the
    // outcome arrives through get_messages.
    ASSERT_EQ(m_conn.open(true, nullptr), vorn::RT_NO_ERROR);
    ASSERT_TRUE(server.wait_connected(2000));
    std::list<RT_Message*> got;
    // The server can see the login as complete before the client has posted its message, so the
    // queue is polled for up to 2 s more.
    for (int i = 0; i < 200 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_conn.get_messages(got);
    }
    // One message, though two servers failed on the way: the result is posted for the cycle as a
    // whole and not for each server tried.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(got.front()->get_key(), "CONNECTED");
    EXPECT_EQ(ccl_field(*got.front(), vorn::FIDS::USER_HOST), server.host());
    // Messages taken from the queue belong to the caller, who has to delete them.
    for (RT_Message* m : got) delete m;
    EXPECT_EQ(ccl_connected(m_conn), server.host());

    std::vector<std::string> attempts;
    for (const std::string& l : log.snapshot())
        if (l.compare(0, 16, "Connect attempt ") == 0) attempts.push_back(l);
    const std::vector<std::string> expected = {"Connect attempt alice@" + closed,
                                               "Connect attempt alice@nohost.invalid:7000",
                                               "Connect attempt alice@" + server.host()};
    EXPECT_EQ(attempts, expected);
}

// A failed cycle is posted once, logged and retried after the retry delay.
TEST_F(ConsumerConnectionLoginTest, FailedCycleIsPostedOnceAndRetried) {
    RecordServer server(ccl_script());
    ASSERT_TRUE(server.start());
    // The first two connections are dropped and the third is served. With a retry delay of 1 s the
    // login is due after about 2 s, inside the 4 s waited for below.
    server.refuse_connections(2);
    ASSERT_EQ(m_conn.set_connection_info(server.host().c_str(), "alice-77", "pw"),
              vorn::RT_NO_ERROR);

    LogCapture log;
    ASSERT_EQ(m_conn.open(true, nullptr), vorn::RT_NO_ERROR);
    ASSERT_TRUE(server.wait_connected(4000));
    std::list<RT_Message*> got;
    // Each call has to add to `got` and not replace it, since the two messages can arrive in
    // separate polls.
    for (int i = 0; i < 200 && got.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_conn.get_messages(got);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_STREQ(got.front()->get_key(), "DISCONNECTED");
    // The same code and text as for a server that closes before its init message: the TCP
    // connection came up and was then dropped, where a closed port gives 111.
    EXPECT_EQ(got.front()->get_error(), 32);
    EXPECT_STREQ(got.front()->get_error_description(), "Reading init message");
    EXPECT_STREQ(got.back()->get_key(), "CONNECTED");
    EXPECT_EQ(ccl_field(*got.back(), vorn::FIDS::USER_HOST), server.host());
    for (RT_Message* m : got) delete m;
    // Both failed cycles are logged, yet the queue above held one DISCONNECTED. Repeated failures
    // are not posted again until the state changes. The server's count of 3 is these two and the
    // successful one.
    EXPECT_EQ(ccl_count_lines(log.snapshot(), "RT: ServerConnect, connect failed e:32"), 2);
    EXPECT_EQ(server.connections(), 3);
}

// A synchronous open runs the first cycle in the caller's thread; requests
// queued before the connection is up are dropped, not sent after the login.
TEST_F(ConsumerConnectionLoginTest, SynchronousOpenReturnsTheResultAndDropsEarlyRequests) {
    RecordServer server(ccl_script(1536));
    ASSERT_TRUE(server.start());
    ASSERT_EQ(m_conn.set_connection_info(server.host().c_str(), "alice-77", "pw"),
              vorn::RT_NO_ERROR);
    vorn::RT_RequestRep early;
    early.tag = 7;
    early.service = "SVC";
    early.key = "EARLY";
    // Queued before open(), so there is no connection yet that could carry it.
    m_conn.add_request(&early);

    RT_Message msg;
    // With false the call returns after the first cycle, and `msg` receives the result that an
    // asynchronous open would post.
    ASSERT_EQ(m_conn.open(false, &msg), vorn::RT_NO_ERROR);
    EXPECT_STREQ(msg.get_key(), "CONNECTED");
    EXPECT_EQ(ccl_field(msg, vorn::FIDS::USER_HOST), server.host());
    ASSERT_TRUE(server.wait_connected(1000));

    // The first frame after the login is the answer to a keepalive.
    server.send_ka_req("probe");
    ASSERT_TRUE(server.wait_frames(1, 2000));
    const std::vector<rt_peer::ReceivedFrame> frames = server.frames();
    EXPECT_EQ(frames[0].type, 'C');
    EXPECT_STREQ(frames[0].message.get_key(), "KA_RESP");
}

}  // namespace
