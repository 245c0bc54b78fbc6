// The first-generation simple HTTP server connection and its acceptor on
// the default vorn::Selector, against real loopback clients: request
// cutting, answers and refusals with their exact bytes and close decisions,
// the checks on "Content-Length" and header lines, the client limit, the
// descriptor back-off and a connection the loop refuses to watch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_loop_exchange.h"
#include "qv_socket_test_util.h"
#include "vorn/server/vorn_HttpConnection.h"

namespace gen1_http_conn_test {

using vorn::HttpConnection;
using vorn::HttpRequest;
using vorn::HttpResponse;

// Larger than what the socket buffers of a loopback pair hold.
constexpr size_t BIG_BODY = 8u << 20;

// What the connections of one acceptor handled: "METHOD path|content|header
// names" per request.
struct Journal {
    // Entries stand in handling order. A request refused before it reaches handle_request leaves
    // no entry, which is why the refusal rows in the table expect an empty list.
    std::vector<std::string> seen;
};

// Answers by path: /ok 200 "hi" text/plain; /echo 200 with the header names
// and content it got; /404 a 404 for the default error body; /bare content
// without a type; /old an HTTP/1.0 answer; anything else: no answer.
class ScriptedConn : public HttpConnection {
public:
    ScriptedConn(vorn::TcpServer<HttpConnection>* server, vorn::sys_socket_t sock,
                 const std::string& description, Journal* journal)
        : HttpConnection(server, sock, description), m_journal(journal) {}

    // Records the request first, then picks an answer by path, so requests left unanswered still
    // show up in the journal. Returning true sends the response; returning false sends nothing and
    // leaves the connection open.
    bool handle_request(HttpRequest& request, HttpResponse& response) override {
        std::string names;
        // Every name is followed by a comma, the last one too: a lone Host header gives "Host,",
        // and no headers give an empty string, as in "GET /ok||".
        for (const std::string& n : request.header_names()) names += n + ",";
        m_journal->seen.push_back(request.method().name() + " " + request.path() + "|" +
                                  request.content() + "|" + names);
        const std::string& path = request.path();
        // The echo body is the name list, a bar, then the content. A POST of "a=b" with a
        // Content-Length header comes back as "Content-Length,|a=b".
        if (path == "/ok" || path == "/echo") {
            response.status(HttpResponse::Status::OK, "OK");
            response.set_header("Content-Type", "text/plain");
            response.content().append(path == "/ok" ? std::string("hi")
                                                    : names + "|" + request.content());
            return true;
        }
        if (path == "/big") {
            response.status(HttpResponse::Status::OK, "OK");
            response.set_header("Content-Type", "text/plain");
            response.content().append(std::string(BIG_BODY, 'b'));
            return true;
        }
        // Sets the status and no content, so the body the client sees is the default error text
        // rather than something written here.
        if (path == "/404") {
            response.status(HttpResponse::Status::NOT_FOUND, "No such page");
            return true;
        }
        // Leaves the status and the type untouched, which lets the table pin the default status
        // line "200 Success" and the log test pin the warning about content without a type.
        if (path == "/bare") {
            response.content().append(std::string("x"));
            return true;
        }
        if (path == "/old") {
            response.protocol("HTTP/1.0");
            return true;
        }
        return false;
    }

private:
    // Borrowed from the ScriptedServer that created the connection; it is shared by that server's
    // connections and not freed here.
    Journal* m_journal;
};

class ScriptedServer : public vorn::TcpServer<HttpConnection> {
public:
    // A limit of 0 means unlimited. Every server here runs on the process-wide default loop, the
    // same one that pass() turns.
    explicit ScriptedServer(size_t max_clients = 0)
        : vorn::TcpServer<HttpConnection>(vorn::Selector::get_default(), max_clients) {}
    // Builds the scripted connection in place of the stock one and hands it to add_connection. The
    // cap is set before that call, so it is in force when the loop starts to watch the socket.
    void create_connection(vorn::sys_socket_t sock, const std::string& description) override {
        ScriptedConn* conn = new ScriptedConn(this, sock, description, &journal);
        conn->max_body_size(body_cap);
        add_connection(conn);
    }
    Journal journal;
    // Copied into a connection when it is created, so a test has to change it before its client is
    // accepted; a later change does not reach connections that already exist.
    uint64_t body_cap = HttpConnection::DEFAULT_MAX_BODY_SIZE;
};

// Turns the default loop once on the test's own thread. The servers make progress through these
// calls alone, so a test that waits for something without calling this would wait for ever.
void pass() {
    int code = 0;
    vorn::Selector::get_default()->dispatch(5, &code);
}

// Turns the loop until done() holds or about two seconds have gone. The condition is tested before
// the clock, so one already met costs no pass, and one met by the last pass still counts. A
// timeout is returned as false for the caller to assert on.
bool pump_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        pass();
    }
    return true;
}

// The blocking connect returns once the kernel has put the connection in the listen queue, before
// the server accepts it, so client and server can share one thread. EXPECT is used because ASSERT
// cannot return from a function that yields a value.
qv_test::Fd connect_to(unsigned short port) {
    qv_test::Fd c(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = qv_test::loopback_addr(port);
    EXPECT_EQ(0, ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    return c;
}

// Sends the pieces while turning the loop with pass(), so the server can answer between them. The
// number of bytes wanted and the expected close tell the exchange what to wait for.
qv_test::Heard talk(int fd, const std::vector<std::string>& pieces, size_t want,
                    bool expect_close) {
    return qv_test::loop_exchange(fd, pieces, want, expect_close, pass);
}

// Carries no "Connection" header, because this answer leaves the connection open.
const std::string OK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nhi";

// The answer handle_error gives by default, with "Connection: close".
std::string error_answer(int code, const std::string& name, const std::string& reason) {
    // The reason appears twice, in the status line and in the body. For 405, METHOD_NOT_ALLOWED
    // and "Invalid method: FOO" the body is "HTTP 405 METHOD_NOT_ALLOWED - Invalid method: FOO"
    // plus a newline, so Content-Length is 50.
    const std::string body = "HTTP " + std::to_string(code) + " " + name + " - " + reason + "\n";
    return "HTTP/1.1 " + std::to_string(code) + " " + reason +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

// Mirrors the /echo branch of ScriptedConn. The names "Content-Length," and the content "a=b" give
// a 19-byte body: 15 for the names, 1 for the bar and 3 for the content.
std::string echo(const std::string& names, const std::string& content) {
    const std::string body = names + "|" + content;
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

struct Gen1Case {
    const char* name;
    // Sent in order over one connection. Splitting a request across pieces is how a row tests that
    // the server waits for the rest.
    std::vector<std::string> pieces;
    std::vector<std::string> seen;
    // The whole byte stream the client should get. Where a row sends several requests it is their
    // answers joined in order; empty means that nothing is sent back.
    std::string answer;
    // Whether the server ends the connection after the answer. It decides both the end of file the
    // client sees and the client count left at the end.
    bool closes;
};

// The rows assume a body cap of 32, which the test sets. Lengths in them are exact: the lower-case
// content-length of 20 is the size of the complete GET placed in the body, so that GET must come
// out as content and not as a second request. The row with a NUL passes its size, 24, because a
// string built from the literal alone would stop at the NUL.
std::vector<Gen1Case> gen1_cases() {
    // Built once because several rows expect the same refusal; the next one does this for the
    // faulty Content-Length values.
    const std::string malformed = error_answer(400, "BAD_REQUEST", "Bad request: malformed header");
    const std::string bad_length =
        error_answer(400, "BAD_REQUEST", "Bad request: malformed Content-Length");
    return {
        {"plain GET", {"GET /ok HTTP/1.1\r\n\r\n"}, {"GET /ok||"}, OK, false},
        {"request line split over two reads",
         {"GET /o", "k HTTP/1.1\r\nHost: h\r\n\r\n"},
         {"GET /ok||Host,"},
         OK,
         false},
        {"default handler answers nothing and keeps the connection",
         {"GET / HTTP/1.1\r\n\r\n"},
         {"GET /||"},
         "",
         false},
        {"two requests in one read, in order",
         {"GET /ok HTTP/1.1\r\n\r\nPOST /echo HTTP/1.1\r\nContent-Length: 3\r\n\r\na=b"},
         {"GET /ok||", "POST /echo|a=b|Content-Length,"},
         OK + echo("Content-Length,", "a=b"),
         false},
        {"an unanswered request's headers do not reach the next",
         {"GET /quiet HTTP/1.1\r\nA: 1\r\n\r\nGET /echo HTTP/1.1\r\nB: 2\r\n\r\n"},
         {"GET /quiet||A,", "GET /echo||B,"},
         echo("B,", ""),
         false},
        {"body waited for, then taken whole",
         {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", "de"},
         {"POST /echo|abcde|Content-Length,"},
         echo("Content-Length,", "abcde"),
         false},
        {"blanks around the Content-Length value",
         {"POST /echo HTTP/1.1\r\nContent-Length:   5\r\n\r\nabcde",
          "POST /echo HTTP/1.1\r\nContent-Length: 5 \t\r\n\r\nfghij"},
         {"POST /echo|abcde|Content-Length,", "POST /echo|fghij|Content-Length,"},
         echo("Content-Length,", "abcde") + echo("Content-Length,", "fghij"),
         false},
        {"lower-case content-length frames the body (no smuggled request)",
         {"POST /echo HTTP/1.1\r\ncontent-length: 20\r\n\r\nGET /ok HTTP/1.1\r\n\r\n"},
         {"POST /echo|GET /ok HTTP/1.1\r\n\r\n|content-length,"},
         echo("content-length,", "GET /ok HTTP/1.1\r\n\r\n"),
         false},
        {"unknown method",
         {"FOO / HTTP/1.1\r\n\r\n"},
         {},
         error_answer(405, "METHOD_NOT_ALLOWED", "Invalid method: FOO"),
         true},
        {"method in lower case",
         {"get / HTTP/1.1\r\n\r\n"},
         {},
         error_answer(405, "METHOD_NOT_ALLOWED", "Invalid method: get"),
         true},
        {"header line without a blank after the colon",
         {"GET / HTTP/1.1\r\nA:1\r\n\r\n"},
         {},
         malformed,
         true},
        {"': ' is not looked for in the next line",
         {"GET / HTTP/1.1\r\nA:1\r\nB: 2\r\n\r\n"},
         {},
         malformed,
         true},
        {"NUL before the header end",
         {std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24)},
         {},
         malformed,
         true},
        {"negative Content-Length",
         {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
         {},
         bad_length,
         true},
        {"Content-Length not a number",
         {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n"},
         {},
         bad_length,
         true},
        {"Content-Length with a sign",
         {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nabcde"},
         {},
         bad_length,
         true},
        {"Content-Length with no leading number",
         {"POST / HTTP/1.1\r\nContent-Length:  x5\r\n\r\n"},
         {},
         bad_length,
         true},
        {"Content-Length of blanks only",
         {"POST / HTTP/1.1\r\nContent-Length:  \r\n\r\n"},
         {},
         bad_length,
         true},
        {"Content-Length twice in different case",
         {"POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nab"},
         {},
         bad_length,
         true},
        {"Content-Length above the cap (32), refused before the body",
         {"POST / HTTP/1.1\r\nContent-Length: 33\r\n\r\n"},
         {},
         error_answer(413, "REQUEST_ENTITY_TOO_LARGE", "Request body too large"),
         true},
        {"method other than GET and POST",
         {"PUT / HTTP/1.1\r\n\r\n"},
         {},
         error_answer(501, "NOT_IMPLEMENTED", "Unimplemented method"),
         true},
        {"4096 bytes without the header end wait", {std::string(4096, 'G')}, {}, "", false},
        {"4097 bytes without the header end",
         {std::string(4096, 'G'), "G"},
         {},
         error_answer(413, "REQUEST_ENTITY_TOO_LARGE", "Header too large"),
         true},
        {"Connection: close answered and closed; the request behind it is not handled",
         {"GET /ok HTTP/1.1\r\nConnection: close\r\n\r\nGET /ok HTTP/1.1\r\n\r\n"},
         {"GET /ok||Connection,"},
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\nContent-Type: "
         "text/plain\r\n\r\nhi",
         true},
        {"an error status gets the default error body",
         {"GET /404 HTTP/1.1\r\n\r\n"},
         {"GET /404||"},
         "HTTP/1.1 404 No such page\r\nContent-Length: 34\r\nContent-Type: text/plain\r\n\r\n"
         "HTTP 404 NOT_FOUND - No such page\n",
         false},
        {"content without a type still gets its length",
         {"GET /bare HTTP/1.1\r\n\r\n"},
         {"GET /bare||"},
         "HTTP/1.1 200 Success\r\nContent-Length: 1\r\n\r\nx",
         false},
        {"an HTTP/1.0 answer closes",
         {"GET /old HTTP/1.1\r\n\r\n"},
         {"GET /old||"},
         "HTTP/1.0 200 Success\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
         true},
    };
}

TEST(Gen1HttpConnection, ExchangesMatchTheTable) {
    for (const Gen1Case& tc : gen1_cases()) {
        SCOPED_TRACE(tc.name);
        qv_test::LogCapture logs(vorn::VORN_LOG_WARN);
        // A fresh server for each row starts with an empty journal and no clients, so the checks
        // below see that row's traffic alone.
        ScriptedServer server;
        // Set before the client connects, because create_connection copies it. A length of 33 is
        // then the smallest that is refused.
        server.body_cap = 32;
        ASSERT_EQ(0, server.open(0x7F000001u, 0));
        qv_test::Fd client = connect_to(server.port());
        // Makes sure the server has taken the client before anything is sent, so a final count of
        // 0 means that the connection was closed and not that it was never accepted.
        ASSERT_TRUE(pump_until([&] { return server.client_count() == 1; }));
        const qv_test::Heard h = talk(client.get(), tc.pieces, tc.answer.size(), tc.closes);
        EXPECT_EQ(tc.answer, h.bytes);
        // Compared as a whole list, so an extra request cut out of a body or handled after a close
        // would fail the row.
        EXPECT_EQ(tc.seen, server.journal.seen);
        EXPECT_EQ(tc.closes, h.eof);
        EXPECT_EQ(tc.closes ? 0u : 1u, server.client_count());
    }
}

// The peer text the server logs for a client socket: its local address.
std::string peer_of(int client_fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(client_fd, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

TEST(Gen1HttpConnection, WarningsAndErrorsNameTheReason) {
    struct LogCase {
        std::string request;
        // Set when the expected line holds the word PEER, which stands for the client's address.
        // That port is chosen at connect time, so it cannot be written in the table.
        bool peer_in_text;
        std::string line;
    };
    const std::vector<LogCase> cases = {
        {"FOO / HTTP/1.1\r\n\r\n", false, "Invalid method: FOO"},
        {"GET /bare HTTP/1.1\r\n\r\n", false, "Content provided without the Content-Type header"},
        {"GET / HTTP/1.1\r\nA:1\r\nB: 2\r\n\r\n", false, "Malformed header name: c=A:1"},
        {"POST / HTTP/1.1\r\nContent-Length: 33\r\n\r\n", true,
         "Request body too large from PEER: 33 bytes, limit 32"},
        {"POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", true,
         "Malformed Content-Length from PEER: +1"},
    };
    for (const LogCase& tc : cases) {
        SCOPED_TRACE(tc.request);
        qv_test::LogCapture logs(vorn::VORN_LOG_WARN);
        ScriptedServer server;
        server.body_cap = 32;
        ASSERT_EQ(0, server.open(0x7F000001u, 0));
        qv_test::Fd client = connect_to(server.port());
        // The answers' bytes are the business of the table test. Waiting for the first byte is
        // enough to know that the server has dealt with the request.
        talk(client.get(), {tc.request}, 1, false);
        std::string line = tc.line;
        // Guarded by the flag, because in a line without the word find would return npos and
        // replace would throw.
        if (tc.peer_in_text) line.replace(line.find("PEER"), 4, peer_of(client.get()));
        // Compares the full list, so a second warning for the same request fails as surely as a
        // wrong one.
        EXPECT_EQ(std::vector<std::string>{line}, logs.lines());
    }
}

// A client that does not read its large answer leaves the loop free: the
// rest waits for writability and arrives whole once the client reads.
TEST(Gen1HttpConnection, LargeAnswerWaitsForTheReader) {
    ScriptedServer server;
    ASSERT_EQ(0, server.open(0x7F000001u, 0));
    qv_test::Fd slow = connect_to(server.port());
    qv_test::Fd other = connect_to(server.port());
    ASSERT_TRUE(pump_until([&] { return server.client_count() == 2; }));
    // Sent directly rather than through talk, since talk would also read. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that ends the test program.
    ASSERT_EQ(21, ::send(slow.get(), "GET /big HTTP/1.1\r\n\r\n", 21, MSG_NOSIGNAL));
    // Gives the server time to handle the request and fill the socket buffers while nobody reads,
    // so the rest of the 8 MiB body is pending when the other client asks.
    for (int i = 0; i < 5; ++i) pass();
    // Client and server share this thread, so a write that blocked on the slow client would hang
    // the test here instead of just delaying the second answer.
    const qv_test::Heard quick = talk(other.get(), {"GET /ok HTTP/1.1\r\n\r\n"}, OK.size(), false);
    EXPECT_EQ(OK, quick.bytes);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BIG_BODY) +
                             "\r\nContent-Type: text/plain\r\n\r\n";
    // Megabytes through a loop pass at a time: more than the usual 2 s on a
    // loaded machine.
    const qv_test::Heard big = qv_test::loop_exchange(slow.get(), {}, head.size() + BIG_BODY, false,
                                                      pass, std::chrono::seconds(20));
    // Stops on a short answer. With the length right, the next two checks, the exact head and
    // nothing but 'b' after it, prove that no byte was lost or mixed in.
    ASSERT_EQ(head.size() + BIG_BODY, big.bytes.size());
    EXPECT_EQ(head, big.bytes.substr(0, head.size()));
    EXPECT_EQ(std::string::npos, big.bytes.find_first_not_of('b', head.size()));
}

// The acceptor's listening socket and the sockets it accepts are its own: a
// program the process starts holds neither.
TEST(Gen1HttpConnection, ListeningAndAcceptedSocketsAreCloseOnExec) {
    ScriptedServer server;
    // Taken after the server object exists but before open, so descriptors the process already
    // holds cancel out and what differs later comes from listening and accepting.
    const std::set<std::string> before = qv_test::inheritable_sockets_and_pipes();
    ASSERT_EQ(0, server.open(0x7F000001u, 0));
    // Opened by hand with SOCK_CLOEXEC, because the socket from connect_to lacks that flag and
    // would itself appear as a new inheritable one in the second set.
    qv_test::Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = qv_test::loopback_addr(server.port());
    ASSERT_EQ(0, ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    // The accepted socket has to exist before the sets are compared; otherwise the listening
    // socket alone would be tested.
    ASSERT_TRUE(pump_until([&] { return server.client_count() == 1; }));
    EXPECT_EQ(before, qv_test::inheritable_sockets_and_pipes());
}

// With a limit of 2 the second client stops the accepting; the third waits
// in the listen queue until a client goes. Without a limit it never stops.
TEST(Gen1HttpConnection, ClientLimitPausesAndResumesAccepting) {
    qv_test::LogCapture logs(vorn::VORN_LOG_WARN);
    ScriptedServer server(2);
    ASSERT_EQ(0, server.open(0x7F000001u, 0));
    qv_test::Fd c1 = connect_to(server.port());
    ASSERT_TRUE(pump_until([&] { return server.client_count() == 1; }));
    EXPECT_TRUE(server.accepting());
    qv_test::Fd c2 = connect_to(server.port());
    ASSERT_TRUE(pump_until([&] { return server.client_count() == 2; }));
    EXPECT_FALSE(server.accepting());
    // This connect succeeds although the server has stopped accepting, because the kernel
    // completes it in the listen queue.
    qv_test::Fd c3 = connect_to(server.port());
    // Ten passes give the server ample chance to take the third client by mistake; the count has
    // to stay at 2.
    for (int i = 0; i < 10; ++i) pass();
    EXPECT_EQ(2u, server.client_count());
    // c3 is served once c1 has gone; the limit is then reached again.
    c1.reset();
    // The bytes can be sent before the server accepts c3; they wait in the kernel. As c1 and c2
    // never send a request, the single journal entry awaited next has to be c3's.
    ASSERT_EQ(20, ::send(c3.get(), "GET /ok HTTP/1.1\r\n\r\n", 20, MSG_NOSIGNAL));
    ASSERT_TRUE(pump_until([&] { return server.journal.seen.size() == 1; }));
    EXPECT_EQ(2u, server.client_count());
    EXPECT_FALSE(server.accepting());
    const std::string full = "Reached client capacity. Queueing connections...";
    // The order tells the story: full when c2 arrives, then c1 going away, then full again once c3
    // takes the free place.
    EXPECT_EQ((std::vector<std::string>{full, "Connection closed unexpectedly", full}),
              logs.lines());

    ScriptedServer open_ended(0);
    ASSERT_EQ(0, open_ended.open(0x7F000001u, 0));
    std::vector<qv_test::Fd> clients;
    // The vector keeps the descriptors open. As loop temporaries they would close at once and the
    // count might never reach 3.
    for (int i = 0; i < 3; ++i) clients.push_back(connect_to(open_ended.port()));
    ASSERT_TRUE(pump_until([&] { return open_ended.client_count() == 3; }));
    EXPECT_TRUE(open_ended.accepting());
}

// Out of descriptors: accepting stops for the back-off (50 ms here) with one
// ERROR each time instead of spinning, and goes on once descriptors are free.
TEST(Gen1HttpConnection, DescriptorShortageBacksOff) {
    ScriptedServer server;
    // Shortened before open so that the wait fits a quick test; the error text checked below names
    // this same value.
    server.accept_backoff_ms(50);
    ASSERT_EQ(0, server.open(0x7F000001u, 0));
    // Connected while descriptors are still free and left in the listen queue, as no pass runs
    // before the limit drops. It is the connection that accept then keeps failing on.
    qv_test::Fd client = connect_to(server.port());
    rlimit old{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &old));
    // F_GETFD fails for a number that is not open, so the loop stops at the lowest free one.
    int lowest_free = 0;
    while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
    rlimit tight = old;
    // The soft limit is one above the highest number a new descriptor may get. If 0 to 11 are
    // open, a limit of 12 leaves no number for accept to use, while descriptors already open go on
    // working.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    std::vector<std::string> lines;
    {
        qv_test::LogCapture logs(vorn::VORN_LOG_ERROR);
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &tight));
        // With a 50 ms back-off, 120 ms leaves room for attempts at about 0, 50 and 100 ms, so
        // about three errors are expected. The upper bound of 4 allows some slack but would catch
        // a loop that retries on every pass.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(120);
        while (std::chrono::steady_clock::now() < until) pass();
        ::setrlimit(RLIMIT_NOFILE, &old);
        // Copied out after the old limit is back, so a failing assertion below cannot leave the
        // rest of the test program without descriptors.
        lines = logs.lines();
    }
    ASSERT_GE(lines.size(), 1u);
    EXPECT_LE(lines.size(), 4u);
    for (const std::string& l : lines)
        EXPECT_EQ("TCP accept failed: 24; not accepting for 50 ms", l);
    // The client that was refused a descriptor is still queued, so it is accepted after the
    // back-off without connecting again.
    EXPECT_TRUE(pump_until([&] { return server.client_count() == 1; }));
}

TEST(Gen1HttpConnection, ConnectionTheLoopRefusesIsRemovedWithAnError) {
    qv_test::LogCapture logs(vorn::VORN_LOG_ERROR);
    ScriptedServer server;
    // Calls the hook directly with an invalid descriptor, so the server needs no open and no real
    // client. The loop cannot watch -1, and the connection has to be gone from the count when the
    // call returns, with no pass in between.
    server.create_connection(-1, "nowhere");
    EXPECT_EQ(0u, server.client_count());
    EXPECT_EQ(std::vector<std::string>{"Cannot watch the connection from nowhere: 22"},
              logs.lines());
}

}  // namespace gen1_http_conn_test
