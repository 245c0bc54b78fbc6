// Address printing, name, service and host:port conversion, the host name and
// the peer's host name. Host lookups other than "localhost" (hosts file) and
// numeric text go through a replaced resolver, so no query leaves the host.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/sys/internal/vorn_sys_resolver.h"
#include "vorn/sys/vorn_sys_net.h"

// Service lookups go to the C library unless a case makes one protocol's
// lookup call fail; every protocol asked is noted while a case watches.
namespace {
// The replacement below has the C library's fixed signature and no room for test state, so its
// settings live in globals. Null means that no protocol is made to fail.
const char* g_failing_proto = nullptr;
int g_failing_rc = 0;
// Borrowed from the running test; null switches the noting off.
std::vector<std::string>* g_services_asked = nullptr;
}  // namespace

// Has the C library's name and signature, so service lookups made in this program land here first.
// It notes the protocol, then either fails the call or passes it on unchanged.
extern "C" int getservbyname_r(const char* name, const char* proto, struct servent* result_buf,
                               char* buf, size_t buflen, struct servent** result) {
    typedef int (*Fn)(const char*, const char*, struct servent*, char*, size_t, struct servent**);
    // RTLD_NEXT finds the definition that comes after this one in the search order. Calling
    // getservbyname_r by name would only re-enter this function. The static keeps the pointer, so
    // the search runs once.
    static const Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getservbyname_r"));
    if (g_services_asked != nullptr) g_services_asked->emplace_back(proto);
    if (g_failing_proto != nullptr && std::strcmp(proto, g_failing_proto) == 0) {
        *result = nullptr;
        return g_failing_rc;
    }
    return next(name, proto, result_buf, buf, buflen, result);
}

namespace {

using qv_test::Fd;

// ---- a scripted resolver -------------------------------------------------

struct Script {
    int s_error = 0;  // the call's return value
    int h_error = 0;  // the resolver error
    bool give_result = false;
    unsigned int addr = 0;  // host order
    size_t need = 0;        // smaller buffers get ERANGE
};
// The resolver hook is a plain function pointer without a context argument, so the script and the
// records of its calls are globals shared by the tests below.
Script g_script;
std::vector<std::string> g_names;
// Filled for each call, including those answered with ERANGE, so a test can read off how the
// caller's buffer grew.
std::vector<size_t> g_buflens;

// Answers in the manner of gethostbyname_r. It records the call, then checks the size, and only
// then writes, so a buffer smaller than the script's need is left untouched.
int scripted_lookup(const char* name, struct hostent* ret, char* buf, size_t buflen,
                    struct hostent** result, int* h_errnop) {
    g_names.emplace_back(name);
    g_buflens.push_back(buflen);
    *result = nullptr;
    // ERANGE together with NETDB_INTERNAL is how gethostbyname_r asks for a larger buffer.
    if (buflen < g_script.need) {
        *h_errnop = NETDB_INTERNAL;
        return ERANGE;
    }
    if (g_script.give_result) {
        // Address bytes and a one-entry list inside the caller's buffer.
        unsigned int net = htonl(g_script.addr);
        // The address sits at offset 0 and the pointer list at offset 8, which keeps the list
        // aligned when the buffer is. With 8-byte pointers this uses 24 bytes. The result points
        // into the caller's buffer and is valid only as long as that buffer is.
        std::memcpy(buf, &net, 4);
        char** list = reinterpret_cast<char**>(buf + 8);
        list[0] = buf;
        list[1] = nullptr;
        // Fields not set below, such as the host's name and aliases, stay null, so code under test
        // may rely only on the address type, length and list.
        std::memset(ret, 0, sizeof(*ret));
        ret->h_addrtype = AF_INET;
        ret->h_length = 4;
        ret->h_addr_list = list;
        *result = ret;
    }
    *h_errnop = g_script.h_error;
    // Returned even when a result was given, which lets a script build contradictory answers such
    // as a host together with error 5.
    return g_script.s_error;
}

// Installs the scripted resolver for the test's lifetime.
class ScriptedResolver {
public:
    // Clears the records as well, so the counts in a test start from zero. The state is global, so
    // two of these must not overlap: the first to end would uninstall the resolver for both.
    explicit ScriptedResolver(Script s) {
        g_script = s;
        g_names.clear();
        g_buflens.clear();
        vorn::sys_set_gethostbyname_r(scripted_lookup);
    }
    // Null puts the system resolver back, which AllOnesAndNamesGoThroughTheResolver needs for its
    // first lookups.
    ~ScriptedResolver() { vorn::sys_set_gethostbyname_r(nullptr); }
};

// Answers "localhost" with 127.0.0.1 and nothing else (host not found).
int local_only_lookup(const char* name, struct hostent* ret, char* buf, size_t buflen,
                      struct hostent** result, int* h_errnop) {
    // The script is rebuilt from defaults on each call, so an answer for "localhost" cannot leak
    // into the next name. Handing over to scripted_lookup keeps the names and buffer sizes
    // recorded.
    g_script = Script{};
    if (std::strcmp(name, "localhost") == 0) {
        g_script.give_result = true;
        g_script.addr = 0x7F000001;
    } else {
        g_script.h_error = HOST_NOT_FOUND;
    }
    return scripted_lookup(name, ret, buf, buflen, result, h_errnop);
}

// Matches part of a line and ignores other lines, so text logged around the expected message does
// not matter.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// ---- printing -------------------------------------------------------------

TEST(vorn_sys_addr, PrintsDottedAddressesWithAndWithoutPort) {
    char buf[vorn::SYS_MAX_IP_PORT_STRING];
    EXPECT_EQ(vorn::sys_ip_to_string(0x7F000001u, buf), 9);
    EXPECT_STREQ(buf, "127.0.0.1");
    EXPECT_EQ(vorn::sys_ip_port_to_string(0xC0A80001u, 8080, buf), 16);
    EXPECT_STREQ(buf, "192.168.0.1:8080");
    EXPECT_EQ(vorn::sys_ip_port_to_string(0xFFFFFFFFu, 65535, buf), 21);
    EXPECT_STREQ(buf, "255.255.255.255:65535");
    EXPECT_EQ(vorn::sys_ip_to_string(0x0A010203u), "10.1.2.3");
    EXPECT_EQ(vorn::sys_ip_port_to_string(0x0A010203u, 0), "10.1.2.3:0");

    std::ostringstream os;
    // Streaming an ip_address leaves out a port of 0, while sys_ip_port_to_string() just above
    // prints it as ":0".
    os << vorn::ip_address(0xC0A80001u, 8080) << ' ' << vorn::ip_address(0x7F000001u, 0);
    EXPECT_EQ(os.str(), "192.168.0.1:8080 127.0.0.1");
}

// ---- host names -----------------------------------------------------------

TEST(vorn_sys_addr, NumericTextNeedsNoResolver) {
    // This resolver finds nothing, so a text that reached it would fail the lookup as well as show
    // up in g_names.
    ScriptedResolver r(Script{0, HOST_NOT_FOUND, false, 0, 0});
    struct Case {
        const char* text;
        unsigned int ip;
    };
    for (Case c : {Case{"10.1.2.3", 0x0A010203u}, Case{"127.1", 0x7F000001u},
                   Case{"0x7f.1", 0x7F000001u}, Case{"010.0.0.1", 0x08000001u}}) {
        SCOPED_TRACE(c.text);
        unsigned int ip = 0;
        EXPECT_EQ(vorn::sys_name_to_ip(c.text, &ip), 0);
        EXPECT_EQ(ip, c.ip);
    }
    EXPECT_TRUE(g_names.empty());
}

TEST(vorn_sys_addr, AllOnesAndNamesGoThroughTheResolver) {
    // The system resolver answers numeric text and the hosts file itself.
    unsigned int ip = 0;
    EXPECT_EQ(vorn::sys_name_to_ip("255.255.255.255", &ip), 0);
    EXPECT_EQ(ip, 0xFFFFFFFFu);
    ip = 0;
    EXPECT_EQ(vorn::sys_name_to_ip("localhost", &ip), 0);
    EXPECT_EQ(ip, vorn::SYS_LOCALHOST);
    // The default of 5 must not come back, because the lookup succeeds.
    EXPECT_EQ(vorn::sys_name_to_ip_w_default("localhost", 5), vorn::SYS_LOCALHOST);

    ScriptedResolver r(Script{0, 0, true, 0xFFFFFFFFu, 0});
    ip = 0;
    EXPECT_EQ(vorn::sys_name_to_ip("255.255.255.255", &ip), 0);
    EXPECT_EQ(ip, 0xFFFFFFFFu);
    // All ones is also the value inet_addr() returns for bad text. Unlike the other numeric
    // addresses, this one is put to the resolver, exactly once and with a first buffer of 512
    // bytes.
    ASSERT_EQ(g_names.size(), 1u);
    EXPECT_EQ(g_buflens[0], 512u);
}

TEST(vorn_sys_addr, ResolverFailuresMapToResults) {
    // A nonzero s_error wins: {5, HOST_NOT_FOUND} gives 5, not 2. With s_error 0 the resolver
    // error decides: host not found gives 2, try again 11, no recovery 12, no data 61 and an
    // internal error -1, while an unknown code such as 77 comes back unchanged.
    struct Case {
        int s_error;
        int h_error;
        int result;
    };
    for (Case c : {Case{0, HOST_NOT_FOUND, 2}, Case{0, TRY_AGAIN, 11}, Case{0, NO_RECOVERY, 12},
                   Case{0, NO_DATA, 61}, Case{0, NETDB_INTERNAL, -1}, Case{0, 77, 77},
                   Case{5, 0, 5}, Case{5, HOST_NOT_FOUND, 5}}) {
        SCOPED_TRACE(c.h_error);
        ScriptedResolver r(Script{c.s_error, c.h_error, false, 0, 0});
        qv_test::LogCapture log;
        unsigned int ip = 99;
        EXPECT_EQ(vorn::sys_name_to_ip("no-such-host.invalid", &ip), c.result);
        EXPECT_EQ(ip, 99u);
        EXPECT_EQ(vorn::sys_name_to_ip_w_default("no-such-host.invalid", 0x01020304u), 0x01020304u);
        // Ordinary lookup failures are reported by the return value alone; only the contradictory
        // answers in the next test are logged.
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(vorn_sys_addr, InconsistentResolverAnswersAreLogged) {
    // The logged condition describes a consistent answer: a host without a call error, or no host
    // with at least one of the two errors set.
    const std::string line = "Assertion Failed: (hp && !s_error) || (!hp && (s_error || h_error))";
    {
        // No result and no error at all: -1.
        ScriptedResolver r(Script{0, 0, false, 0, 0});
        qv_test::LogCapture log;
        unsigned int ip = 99;
        // With both errors 0, passing them on would look like success although no address was
        // written, so -1 is returned instead.
        EXPECT_EQ(vorn::sys_name_to_ip("no-such-host.invalid", &ip), -1);
        EXPECT_EQ(ip, 99u);
        EXPECT_TRUE(contains(log.lines(), line));
    }
    {
        // A result together with an error still counts as found.
        ScriptedResolver r(Script{5, 0, true, 0x0A000001u, 0});
        qv_test::LogCapture log;
        unsigned int ip = 0;
        // The same s_error of 5 without a host is returned as 5 in the test above; here the host
        // that came with it takes precedence.
        EXPECT_EQ(vorn::sys_name_to_ip("no-such-host.invalid", &ip), 0);
        EXPECT_EQ(ip, 0x0A000001u);
        EXPECT_TRUE(contains(log.lines(), line));
    }
}

TEST(vorn_sys_addr, TooSmallBufferGrowsSixteenfold) {
    {
        // 600 lies between the first size, 512, and the second, 512 * 16 = 8192, so exactly one
        // retry is needed.
        ScriptedResolver r(Script{0, 0, true, 0x0A000002u, 600});
        unsigned int ip = 0;
        EXPECT_EQ(vorn::sys_name_to_ip("big-answer.invalid", &ip), 0);
        EXPECT_EQ(ip, 0x0A000002u);
        EXPECT_EQ(g_buflens, (std::vector<size_t>{512, 8192}));
    }
    {
        // No attempt reaches 2^40 bytes, so this shows where the growth stops: after the fifth
        // try, at 33554432 bytes, the call gives up with 34 (ERANGE) and leaves the address alone.
        ScriptedResolver r(Script{0, 0, true, 0x0A000002u, size_t(1) << 40});
        unsigned int ip = 99;
        EXPECT_EQ(vorn::sys_name_to_ip("huge-answer.invalid", &ip), 34);
        EXPECT_EQ(ip, 99u);
        EXPECT_EQ(g_buflens, (std::vector<size_t>{512, 8192, 131072, 2097152, 33554432}));
    }
}

// ---- services -------------------------------------------------------------

TEST(vorn_sys_addr, PortTextAndServiceNames) {
    struct Case {
        const char* text;
        unsigned short port;
    };
    // Leading digits are enough, so "8080x" is 8080. Only the low 16 bits are kept: 70000 - 65536
    // = 4464. A suffix after '/' names the protocol to ask; without one, tcp is asked first and
    // then udp, which is how "bootps" is found.
    for (Case c : {Case{"8080", 8080}, Case{"8080x", 8080}, Case{"70000", 4464}, Case{"0", 0},
                   Case{"http", 80}, Case{"bootps", 67} /* udp only */, Case{"domain/udp", 53},
                   Case{"http/tcp", 80}}) {
        SCOPED_TRACE(c.text);
        unsigned short port = 1;
        EXPECT_EQ(vorn::sys_name_to_port(c.text, &port), 0);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(vorn::sys_name_to_port_w_default(c.text, 1), c.port);
    }
    // With "bootps/tcp" the protocol is fixed, so the udp entry that plain "bootps" finds is not
    // tried. In each case the port keeps its old value.
    for (const char* bad : {"", "no-such-service", "bootps/tcp", "http/nosuchproto"}) {
        SCOPED_TRACE(bad);
        unsigned short port = 1;
        EXPECT_NE(vorn::sys_name_to_port(bad, &port), 0);
        EXPECT_EQ(port, 1);
        EXPECT_EQ(vorn::sys_name_to_port_w_default(bad, 7), 7);
    }
}

TEST(vorn_sys_addr, TcpLookupErrorIsReturnedWithoutAUdpLookup) {
    std::vector<std::string> asked;
    g_services_asked = &asked;
    unsigned short port = 1;
    g_failing_proto = "tcp";
    g_failing_rc = ERANGE;
    // A lookup that fails with an error differs from one that finds nothing. The error ends the
    // search at once, so udp, which has the service, is not asked.
    EXPECT_EQ(ERANGE, vorn::sys_name_to_port("bootps", &port));  // udp would find 67
    g_failing_proto = nullptr;
    EXPECT_EQ(1, port);
    EXPECT_EQ(std::vector<std::string>{"tcp"}, asked);
    asked.clear();
    EXPECT_EQ(0, vorn::sys_name_to_port("bootps", &port));  // tcp found nothing: udp
    EXPECT_EQ(67, port);
    EXPECT_EQ((std::vector<std::string>{"tcp", "udp"}), asked);
    // The vector is local to this test, so the global pointer must not outlast it. The checks
    // above use EXPECT, which carries on after a failure, so this line is still reached.
    g_services_asked = nullptr;
}

// ---- host:port --------------------------------------------------------------

TEST(vorn_sys_addr, ParseHostPort) {
    // Installed directly and not through ScriptedResolver, so g_names is not cleared on the way
    // in; the checks below clear it themselves before counting.
    vorn::sys_set_gethostbyname_r(local_only_lookup);
    unsigned int ip = 0;
    unsigned short port = 0;
    // The last argument is the port to use when the text has none, and 0 means there is no such
    // default.
    EXPECT_EQ(vorn::sys_parse_ip_port("127.0.0.1:8080", &ip, &port, 0), 0);
    EXPECT_EQ(ip, vorn::SYS_LOCALHOST);
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(vorn::sys_parse_ip_port("localhost:http", &ip, &port, 0), 0);
    EXPECT_EQ(ip, vorn::SYS_LOCALHOST);
    EXPECT_EQ(port, 80);

    // Bare host: -1 without a default port, nothing written.
    ip = 5;
    port = 6;
    EXPECT_EQ(vorn::sys_parse_ip_port("localhost", &ip, &port, 0), -1);
    EXPECT_EQ(ip, 5u);
    EXPECT_EQ(port, 6);
    EXPECT_EQ(vorn::sys_parse_ip_port("localhost", &ip, &port, 80), 0);
    EXPECT_EQ(ip, vorn::SYS_LOCALHOST);
    EXPECT_EQ(port, 80);

    // Address error first, both conversions attempted.
    port = 0;
    // The 2 is the host lookup's "not found". The port is still converted and written, so a
    // failing call may have changed one of the outputs.
    EXPECT_EQ(vorn::sys_parse_ip_port("nohost.invalid:9000", &ip, &port, 0), 2);
    EXPECT_EQ(port, 9000);
    ip = 0;
    // The reverse case: the service is unknown, but the address before it has already been stored.
    EXPECT_NE(vorn::sys_parse_ip_port("10.0.0.1:no-such-service", &ip, &port, 0), 0);
    EXPECT_EQ(ip, 0x0A000001u);

    // Cut at the first ':': "b:c" is a service name that does not exist.
    g_names.clear();
    EXPECT_NE(vorn::sys_parse_ip_port("a:b:c", &ip, &port, 0), 0);
    // Only "a" reaches the resolver, so the rest after the first colon was not treated as part of
    // the host.
    EXPECT_EQ(g_names, (std::vector<std::string>{"a"}));
    EXPECT_NE(vorn::sys_parse_ip_port("10.0.0.1:b:c", &ip, &port, 0), 0);

    // A ':' beyond the 511 kept characters is not seen: the caller's whole
    // text goes to the address conversion.
    std::string longtext(600, 'h');
    longtext += ":80";
    g_names.clear();
    // The colon stands at index 600, so the text counts as a bare host. Without a default port it
    // is refused before any lookup.
    EXPECT_EQ(vorn::sys_parse_ip_port(longtext.c_str(), &ip, &port, 0), -1);
    EXPECT_TRUE(g_names.empty());
    // With a default the whole text of 603 characters is looked up and not found. The port becomes
    // 443 and not 80, since the ":80" was never split off.
    EXPECT_EQ(vorn::sys_parse_ip_port(longtext.c_str(), &ip, &port, 443), 2);
    EXPECT_EQ(port, 443);
    ASSERT_EQ(g_names.size(), 1u);
    EXPECT_EQ(g_names[0], longtext);
    vorn::sys_set_gethostbyname_r(nullptr);
}

// ---- host name and peer name -----------------------------------------------------

TEST(vorn_sys_addr, HostNameAndItsFailure) {
    char expected[512] = {};
    ASSERT_EQ(::gethostname(expected, sizeof(expected)), 0);
    char name[512];
    EXPECT_EQ(vorn::sys_gethostname(name, sizeof(name)), 0);
    EXPECT_STREQ(name, expected);
    EXPECT_EQ(vorn::sys_gethostname(), expected);

    // Too short for the name: "localhost" cut as strncpy does.
    qv_test::LogCapture log;
    char small[4] = {'x', 'x', 'x', 'x'};
    // Only one of the four bytes is offered. small[1] keeping its 'x' shows that nothing is
    // written past the given length, not even a terminator, so on failure the text may be
    // unterminated.
    int rc = vorn::sys_gethostname(small, 1);
    ASSERT_NE(rc, 0) << "host name of one character?";
    EXPECT_EQ(small[0], 'l');
    EXPECT_EQ(small[1], 'x');
    EXPECT_TRUE(contains(log.lines(), "sys_gethostname() errno: " + std::to_string(rc)));
}

// Stands in for getnameinfo and fails each call without touching the output buffers.
int failing_nameinfo(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
    return EAI_AGAIN;
}

TEST(vorn_sys_addr, PeerHostNameAndPort) {
    // 127.0.0.1 is named in the hosts file, so the reverse lookup stays local.
    qv_test::TcpPair p = qv_test::make_tcp_pair();
    unsigned int ip = 0;
    unsigned short client_port = 0;
    // The client's own port is what the server side must see as its peer's port, so it serves as
    // the expected value below.
    ASSERT_EQ(vorn::sys_getsockname(p.client.get(), &ip, &client_port), 0);

    std::string host;
    unsigned short port = 0;
    ASSERT_EQ(vorn::sys_getpeername(p.server.get(), host, &port), 0);
    EXPECT_EQ(port, client_port);
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(vorn::sys_get_peer_hostname_port(p.server.get()),
              host + ":" + std::to_string(client_port));

    // Resolver codes pass unchanged and nothing is written.
    vorn::sys_set_getnameinfo(failing_nameinfo);
    std::string h2 = "keep";
    unsigned short p2 = 7;
    // The getnameinfo code comes back as it is, unlike in sys_name_to_ip(), where a "try again"
    // from the resolver turns into 11.
    EXPECT_EQ(vorn::sys_getpeername(p.server.get(), h2, &p2), EAI_AGAIN);
    EXPECT_EQ(h2, "keep");
    EXPECT_EQ(p2, 7);
    vorn::sys_set_getnameinfo(nullptr);

    // Not a connected socket: the error, and an empty text with a warning.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd r(fds[0]), w(fds[1]);
    // A pipe end is an open descriptor but not a socket, hence ENOTSOCK. The -1 used below is no
    // descriptor at all and gives 9 (EBADF).
    EXPECT_EQ(vorn::sys_getpeername(r.get(), h2, &p2), 88);  // ENOTSOCK
    qv_test::LogCapture log;
    // This form returns only a string and has no way to hand back an error, so the code appears in
    // the log and the caller gets an empty text.
    EXPECT_EQ(vorn::sys_get_peer_hostname_port(-1), "");
    EXPECT_TRUE(contains(log.lines(), "sys_getpeername() err = 9"));
}

}  // namespace
