// vorn_sys_addr: IPv4 address printing, host, service and host:port
// conversion, the host's name and the peer's host name. Any thread at once:
// only the reentrant resolver calls are used and every buffer belongs to the
// call. Must not keep state between calls (the resolver replacement is a
// test seam, set while no lookup runs).
#include "vorn/sys/vorn_sys_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/internal/vorn_sys_resolver.h"
#include "vorn/sys/internal/vorn_sys_sockinet.h"
#include "vorn/sys/vorn_TmpBuffer.h"
#include "vorn/sys/vorn_sys_errno.h"

namespace vorn {

namespace {

std::atomic<sys_gethostbyname_r_fn> g_gethostbyname_r{nullptr};
std::atomic<sys_getnameinfo_fn> g_getnameinfo{nullptr};

// The pointer is loaded once into a local, so the null test and the call use the same function
// even if a setter swaps it in between. The acquire load pairs with the exchange in
// sys_set_gethostbyname_r.
int call_gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen,
                         struct hostent** result, int* h_errnop) {
    sys_gethostbyname_r_fn fn = g_gethostbyname_r.load(std::memory_order_acquire);
    if (fn != nullptr) return fn(name, ret, buf, buflen, result, h_errnop);
    return ::gethostbyname_r(name, ret, buf, buflen, result, h_errnop);
}

int call_getnameinfo(const struct sockaddr* sa, socklen_t salen, char* host, socklen_t hostlen,
                     char* serv, socklen_t servlen, int flags) {
    sys_getnameinfo_fn fn = g_getnameinfo.load(std::memory_order_acquire);
    if (fn != nullptr) return fn(sa, salen, host, hostlen, serv, servlen, flags);
    return ::getnameinfo(sa, salen, host, hostlen, serv, servlen, flags);
}

// Above this capacity a too-small answer is given up (the last try uses 32 MiB).
constexpr size_t kMaxLookupBuffer = 16000000;

// Resolves a name to an IPv4 address in host byte order. It returns 0, an error number from the
// call, or a code chosen from the resolver's own error; `*ip_address` is written only on success.
int sys_gethostbyname(const char* host_string, unsigned int* ip_address) try {
    TmpBuffer<512> buf;
    size_t capacity = 512;
    for (;;) {
        buf.reserve(capacity);
        struct hostent he;
        struct hostent* hp = nullptr;
        int h_error = 0;
        errno = 0;
        int s_error = call_gethostbyname_r(host_string, &he, reinterpret_cast<char*>(buf.data()),
                                           capacity, &hp, &h_error);
        if (hp != nullptr && s_error == 0) {
            // fall through to the copy below
        } else if ((hp != nullptr && s_error != 0) ||
                   (hp == nullptr && s_error == 0 && h_error == 0)) {
            // This only logs. An answer that came with an error is still used below, and a call
            // that reported neither answer nor error ends as -1 in the switch.
            VORN_ERROR("Assertion Failed: "
                       << "(hp && !s_error) || (!hp && (s_error || h_error))");
        }
        if (hp != nullptr) {
            if (hp->h_addr_list == nullptr || hp->h_addr_list[0] == nullptr) return -1;
            unsigned int net = 0;
            std::memcpy(&net, hp->h_addr_list[0], sizeof(net));
            *ip_address = ntohl(net);
            return 0;
        }
        if (s_error == ERANGE) {
            // ERANGE means the work buffer was too small. The capacity runs 512, 8192, 131072,
            // 2097152, 33554432; the limit is tested after a failed try, so the last size is still
            // tried once before ERANGE goes to the caller.
            if (capacity > kMaxLookupBuffer) return ERANGE;
            capacity *= 16;
            continue;
        }
        if (s_error != 0) return s_error;
        // Reached only when the call itself returned 0 without an answer, so the reason is in
        // h_error. A missing host (2) stays distinct from a lookup worth repeating (11).
        switch (h_error) {
            case HOST_NOT_FOUND:
                return 2;
            case TRY_AGAIN:
                return 11;
            case NO_RECOVERY:
                return 12;
            case NO_DATA:
                return 61;
            case 0:
                return -1;
            default:
                return h_error;
        }
    }
} catch (const std::bad_alloc&) {
    return ENOMEM;  // the grown work buffer could not be allocated
}

// One service lookup: 0 and the port, or the lookup call's own error as it
// is, or errno (-1 when 0) with `*no_entry` set when the call found nothing.
int lookup_service(const char* name, const char* proto, unsigned short* port, bool* no_entry) {
    struct servent se;
    struct servent* sp = nullptr;
    char work[256];
    // Cleared because a lookup that finds nothing may leave errno alone; a stale value would
    // otherwise be returned as this lookup's error.
    errno = 0;
    *no_entry = false;
    int rc = ::getservbyname_r(name, proto, &se, work, sizeof(work), &sp);
    if (rc != 0) return rc;
    *no_entry = sp == nullptr;
    if (sp == nullptr) return sys_get_socket_errno(-1);
    *port = ntohs(static_cast<unsigned short>(sp->s_port));
    return 0;
}

}  // namespace

// Returns the previous replacement so that a test can put it back; passing null restores the
// system call.
sys_gethostbyname_r_fn sys_set_gethostbyname_r(sys_gethostbyname_r_fn fn) {
    return g_gethostbyname_r.exchange(fn, std::memory_order_acq_rel);
}

sys_getnameinfo_fn sys_set_getnameinfo(sys_getnameinfo_fn fn) {
    return g_getnameinfo.exchange(fn, std::memory_order_acq_rel);
}

// Takes the address in host byte order, so 0x7F000001 prints as 127.0.0.1. `dest` must hold
// SYS_MAX_IP_PORT_STRING bytes, since that bound is passed whatever the real size. The result is
// the length without the terminator, which the string overloads rely on.
int sys_ip_to_string(unsigned int ip, char* dest) {
    return std::snprintf(dest, SYS_MAX_IP_PORT_STRING, "%i.%i.%i.%i",
                         static_cast<int>((ip >> 24) & 0xFF), static_cast<int>((ip >> 16) & 0xFF),
                         static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF));
}

int sys_ip_port_to_string(unsigned int ip, unsigned short port, char* dest) {
    return std::snprintf(dest, SYS_MAX_IP_PORT_STRING, "%i.%i.%i.%i:%i",
                         static_cast<int>((ip >> 24) & 0xFF), static_cast<int>((ip >> 16) & 0xFF),
                         static_cast<int>((ip >> 8) & 0xFF), static_cast<int>(ip & 0xFF),
                         static_cast<int>(port));
}

std::string sys_ip_to_string(unsigned int ip) {
    char buf[SYS_MAX_IP_PORT_STRING];
    int n = sys_ip_to_string(ip, buf);
    return std::string(buf, static_cast<size_t>(n));
}

std::string sys_ip_port_to_string(unsigned int ip, unsigned short port) {
    char buf[SYS_MAX_IP_PORT_STRING];
    int n = sys_ip_port_to_string(ip, port, buf);
    return std::string(buf, static_cast<size_t>(n));
}

// Port 0 stands for "no port" here and leaves out the colon part.
std::ostream& operator<<(std::ostream& os, const ip_address& ip) {
    if (ip.port == 0) return os << sys_ip_to_string(ip.addr);
    return os << sys_ip_port_to_string(ip.addr, ip.port);
}

// Numeric addresses are converted locally, and only text that inet_addr rejects goes to the
// resolver, which may block. Both paths give host byte order.
int sys_name_to_ip(const char* host_string, unsigned int* ip_address) {
    in_addr_t a = ::inet_addr(host_string);
    if (a != INADDR_NONE) {
        *ip_address = ntohl(a);
        return 0;
    }
    return sys_gethostbyname(host_string, ip_address);
}

unsigned int sys_name_to_ip_w_default(const char* host_string, unsigned int default_ip) {
    unsigned int ip = 0;
    return sys_name_to_ip(host_string, &ip) == 0 ? ip : default_ip;
}

// A leading digit selects the numeric form, which stops at the first non-digit. Otherwise the text
// is a service name, optionally with a protocol as in "domain/udp".
int sys_name_to_port(const char* port_string, unsigned short* port) {
    if (std::isdigit(static_cast<unsigned char>(port_string[0]))) {
        *port = static_cast<unsigned short>(std::strtol(port_string, nullptr, 10));
        return 0;
    }
    char name[256];
    // Copied because the slash is overwritten below. strncpy adds no terminator when the source
    // fills the buffer, so the last byte is set by hand.
    std::strncpy(name, port_string, sizeof(name) - 1);
    name[sizeof(name) - 1] = '\0';
    bool no_entry = false;
    if (char* slash = std::strchr(name, '/')) {
        *slash = '\0';
        // A protocol given by the caller is final: there is no second try with another one.
        return lookup_service(name, slash + 1, port, &no_entry);
    }
    const int rc = lookup_service(name, "tcp", port, &no_entry);
    // Only a tcp lookup that ran and found nothing is tried again for udp.
    if (!no_entry) return rc;
    return lookup_service(name, "udp", port, &no_entry);
}

unsigned short sys_name_to_port_w_default(const char* port_string, unsigned short default_port) {
    unsigned short port = 0;
    return sys_name_to_port(port_string, &port) == 0 ? port : default_port;
}

int sys_parse_ip_port(const char* input_string, unsigned int* ip, unsigned short* port,
                      unsigned short def_port) {
    char copy[512];
    std::strncpy(copy, input_string, sizeof(copy) - 1);
    copy[sizeof(copy) - 1] = '\0';
    if (char* colon = std::strchr(copy, ':')) {
        *colon = '\0';
        int port_rc = sys_name_to_port(colon + 1, port);
        int ip_rc = sys_name_to_ip(copy, ip);
        // Both conversions have run by now, so one output may be set although an error is
        // returned. The address error wins when both fail.
        return ip_rc != 0 ? ip_rc : port_rc;
    }
    // Without a colon, a default of 0 means the port is required, and neither output is touched.
    if (def_port == 0) return -1;
    *port = def_port;
    return sys_name_to_ip(input_string, ip);
}

int sys_gethostname(char* name, int namelen) {
    if (::gethostname(name, static_cast<size_t>(namelen)) == 0) return 0;
    // errno is read before logging, which could change it.
    int raw_errno = errno;
    int err = sys_get_socket_errno(-1);
    VORN_ERROR("sys_gethostname() errno: " << raw_errno);
    // The caller gets a usable name along with the error code; the string overload ignores the
    // code and so returns "localhost".
    if (namelen > 0) std::strncpy(name, "localhost", static_cast<size_t>(namelen));
    return err;
}

std::string sys_gethostname() {
    char name[512];
    sys_gethostname(name, static_cast<int>(sizeof(name)));
    // gethostname need not terminate a name it had to cut.
    name[sizeof(name) - 1] = '\0';
    return std::string(name);
}

// Errors come from two number ranges: an errno value when getpeername fails, a getnameinfo code
// when the name lookup fails. Both outputs are written only after both calls succeeded.
int sys_getpeername(sys_socket_t sock, std::string& peer_hostname, unsigned short* peer_port) {
    sock_address_t addr;
    socklen_t len = sizeof(addr.sin);
    std::memset(&addr, 0, sizeof(addr));
    if (::getpeername(sock, &addr.sa, &len) != 0) return sys_get_socket_errno(-1);
    char host[1025];
    // With flags 0, a peer without a known name yields its numeric address instead of an error.
    int rc = call_getnameinfo(&addr.sa, len, host, sizeof(host), nullptr, 0, 0);
    if (rc != 0) return rc;
    peer_hostname = host;
    *peer_port = ntohs(addr.sin.sin_port);
    return 0;
}

// An empty string means failure; a success contains at least the colon and the port.
std::string sys_get_peer_hostname_port(sys_socket_t sock) {
    std::string host;
    unsigned short port = 0;
    int rc = sys_getpeername(sock, host, &port);
    if (rc != 0) {
        VORN_WARN("sys_getpeername() err = " << rc);
        return std::string();
    }
    return host + ":" + std::to_string(port);
}

}  // namespace vorn
