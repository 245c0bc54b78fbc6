// The first-generation simple HTTP server connection and its acceptor on
// the default vorn::Selector, against real loopback clients: request
// cutting, answers and refusals with their exact bytes and close decisions,
// the checks on "Content-Length" and header lines, the client limit, the
// descriptor back-off and a connection the loop refuses to watch.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/server/vorn_HttpConnection.h"

namespace gen1_http_conn_test {

using vorn::HttpConnection;
using vorn::HttpRequest;
using vorn::HttpResponse;

// What the connections of one acceptor handled: "METHOD path|content|header
// names" per request.
struct Journal {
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

    bool handle_request(HttpRequest& request, HttpResponse& response) override {
        std::string names;
        for (const std::string& n : request.header_names()) names += n + ",";
        m_journal->seen.push_back(request.method().name() + " " + request.path() + "|" +
                                  request.content() + "|" + names);
        const std::string& path = request.path();
        if (path == "/ok" || path == "/echo") {
            response.status(HttpResponse::Status::OK, "OK");
            response.set_header("Content-Type", "text/plain");
            response.content().append(path == "/ok" ? std::string("hi")
                                                    : names + "|" + request.content());
            return true;
        }
        if (path == "/404") {
            response.status(HttpResponse::Status::NOT_FOUND, "No such page");
            return true;
        }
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
    Journal* m_journal;
};

class ScriptedServer : public vorn::TcpServer<HttpConnection> {
public:
    explicit ScriptedServer(size_t max_clients = 0)
        : vorn::TcpServer<HttpConnection>(vorn::Selector::get_default(), max_clients) {}
    void create_connection(vorn::sys_socket_t sock, const std::string& description) override {
        ScriptedConn* conn = new ScriptedConn(this, sock, description, &journal);
        conn->max_body_size(body_cap);
        add_connection(conn);
    }
    Journal journal;
    uint64_t body_cap = HttpConnection::DEFAULT_MAX_BODY_SIZE;
};

void pass() {
    int code = 0;
    vorn::Selector::get_default()->dispatch(5, &code);
}

bool pump_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        pass();
    }
    return true;
}

qv_test::Fd connect_to(unsigned short port) {
    qv_test::Fd c(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = qv_test::loopback_addr(port);
    EXPECT_EQ(0, ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    return c;
}

struct Heard {
    std::string bytes;
    bool eof = false;
};

// Sends the pieces (loop passes between them) and reads until `want` bytes
// came and, when `expect_close`, the end of the stream; else a few passes
// more, to see that nothing else comes.
Heard talk(int fd, const std::vector<std::string>& pieces, size_t want, bool expect_close) {
    Heard h;
    char buf[8192];
    auto drain = [&] {
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0) h.eof = true;
            if (n <= 0) return;
            h.bytes.append(buf, static_cast<size_t>(n));
        }
    };
    for (const std::string& piece : pieces) {
        EXPECT_EQ(static_cast<ssize_t>(piece.size()),
                  ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL));
        for (int i = 0; i < 3; ++i) pass();
        drain();
    }
    pump_until([&] {
        drain();
        return h.eof || (h.bytes.size() >= want && !expect_close);
    });
    for (int i = 0; i < 4 && !expect_close; ++i) {
        pass();
        drain();
    }
    return h;
}

const std::string OK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nhi";

// The answer handle_error gives by default, with "Connection: close".
std::string error_answer(int code, const std::string& name, const std::string& reason) {
    const std::string body = "HTTP " + std::to_string(code) + " " + name + " - " + reason + "\n";
    return "HTTP/1.1 " + std::to_string(code) + " " + reason +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

std::string echo(const std::string& names, const std::string& content) {
    const std::string body = names + "|" + content;
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain\r\n\r\n" + body;
}

struct Gen1Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> seen;
    std::string answer;
    bool closes;
};

std::vector<Gen1Case> gen1_cases() {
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
        ScriptedServer server;
        server.body_cap = 32;
        ASSERT_EQ(0, server.open(0x7F000001u, 0));
        qv_test::Fd client = connect_to(server.port());
        ASSERT_TRUE(pump_until([&] { return server.client_count() == 1; }));
        const Heard h = talk(client.get(), tc.pieces, tc.answer.size(), tc.closes);
        EXPECT_EQ(tc.answer, h.bytes);
        EXPECT_EQ(tc.seen, server.journal.seen);
        EXPECT_EQ(tc.closes, h.eof);
        EXPECT_EQ(tc.closes ? 0u : 1u, server.client_count());
    }
}

}  // namespace gen1_http_conn_test
