// vorn_Socks: the client side of the SOCKS 4/4a and 5 CONNECT handshakes over
// the system layer's blocking TCP functions. Owns the proxy connection only
// until the call returns (then it is the caller's, or closed on failure); any
// thread, no state kept. Must not read past the proxy's reply, so that the
// caller's first read sees the destination's first byte.
#include "vorn/sys/vorn_Socks.h"

#include <cstdlib>
#include <cstring>

#include "ByteCoding.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_TmpBuffer.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace vorn {

namespace {

constexpr int SOCKS_BUFF_SIZE = 256;

constexpr unsigned char SOCKS_SUCCESS = 0;
constexpr unsigned char SOCKS_AUTH_METHOD_NONE = 0;
constexpr unsigned char SOCKS_AUTH_METHOD_UPASS = 2;
constexpr unsigned char SOCKS_AUTH_NOT_ACCEPTABLE = 0xFF;
constexpr unsigned char SOCKS_AUTH_PROTOCOL = 1;
constexpr unsigned char SOCKS_CMD_TCP_CONNECT = 1;
constexpr unsigned char SOCKS_ATYP_IPV4 = 1;
constexpr unsigned char SOCKS_ATYP_DOMAINNAME = 3;
constexpr unsigned char SOCKS_ATYP_IPV6 = 4;

constexpr unsigned char SOCKS4_GRANTED = 90;
constexpr unsigned char SOCKS4_REJECTED = 91;

// Version 5 reply codes 0..8 to results; codes above 8 give -1. Code 2
// (refused by the proxy's rule set) is reported as permission denied.
const int SOCKS_ERROR_TABLE[] = {
    0,                       // 0 succeeded
    -1,                      // 1 general server failure
    SYS_ERROR_EACCESS,       // 2 connection not allowed by rule set
    SYS_ERROR_ENETUNREACH,   // 3 network unreachable
    SYS_ERROR_EHOSTUNREACH,  // 4 host unreachable
    SYS_ERROR_ECONNREFUSED,  // 5 connection refused
    SYS_ERROR_ETIMEDOUT,     // 6 TTL expired
    SYS_ERROR_EOPNOTSUPP,    // 7 command not supported
    SYS_ERROR_EAFNOSUPPORT,  // 8 address type not supported
};

int socks5_reply_result(unsigned char code) {
    if (code < sizeof(SOCKS_ERROR_TABLE) / sizeof(SOCKS_ERROR_TABLE[0]))
        return SOCKS_ERROR_TABLE[code];
    return -1;
}

typedef TmpBuffer<SOCKS_BUFF_SIZE> SocksBuffer;

// A version 5 reply that breaks the protocol: the proxy cannot be trusted
// with the rest of the stream, so the handshake fails.
int bad_reply(const char* what, unsigned int value) {
    VORN_ERROR("SOCKS server sent " << what << ": " << value);
    return SYS_ERROR_EPROTO;
}

// Closes the proxy connection and stores -1 in the caller's variable unless
// the handshake succeeded and dismissed it.
class AutoSocket {
public:
    explicit AutoSocket(sys_socket_t* sock) : m_sock(sock) {}
    ~AutoSocket() {
        if (m_sock != nullptr && *m_sock != SYS_INVALID_SOCKET) {
            sys_close_socket(*m_sock);
            *m_sock = SYS_INVALID_SOCKET;
        }
    }
    void dismiss() { m_sock = nullptr; }

private:
    AutoSocket(const AutoSocket&);
    AutoSocket& operator=(const AutoSocket&);
    sys_socket_t* m_sock;
};

// One handshake over a connected proxy socket.
class Handshake {
public:
    Handshake(sys_socket_t sock, int max_inactivity_ms)
        : m_sock(sock),
          // A limit of 0 means "no limit" for the proxy connect; the waits
          // follow it, since a wait of 0 would give up before any reply came.
          m_wait_ms(max_inactivity_ms == 0 ? -1 : max_inactivity_ms) {}

    SocksBuffer& msg() { return m_buf; }

    void put(unsigned char byte) { m_buf.append(byte); }
    // Ports and addresses travel in network order.
    void put16(unsigned short v) {
        unsigned char b[2];
        detail::store_be<2>(b, v);
        m_buf.append(b, 2);
    }
    void put32(unsigned int v) {
        unsigned char b[4];
        detail::store_be<4>(b, v);
        m_buf.append(b, 4);
    }
    void put_text(const char* s, size_t len) { m_buf.append(s, len); }

    // Sends the message built so far and starts the next one empty.
    int send() {
        int written = 0;
        int err = sys_write_socket_complete(m_sock, m_buf.data(), static_cast<int>(m_buf.size()),
                                            &written, m_wait_ms);
        m_buf.clear();
        return err;
    }
    // Reads exactly `len` reply bytes into the start of the storage, where
    // at() finds them; the size stays 0, so the next message starts empty.
    int receive(size_t len) {
        m_buf.clear();
        m_buf.reserve(len);
        int got = 0;
        return sys_read_complete(m_sock, m_buf.data(), static_cast<int>(len), &got, m_wait_ms);
    }
    unsigned char at(size_t i) const { return m_buf[i]; }
    unsigned short u16_at(size_t i) const { return detail::load_be<2>(&m_buf[i]); }
    unsigned int u32_at(size_t i) const { return detail::load_be<4>(&m_buf[i]); }

private:
    sys_socket_t m_sock;
    int m_wait_ms;
    SocksBuffer m_buf;
};

int check_addresses(const char* proxy_addr, const char* dest_addr) {
    if (proxy_addr == nullptr) {
        VORN_ERROR("SOCKS proxy server address not specified");
        return SYS_ERROR_EINVAL;
    }
    if (dest_addr == nullptr) {
        VORN_ERROR("SOCKS destination address not specified");
        return SYS_ERROR_EINVAL;
    }
    return 0;
}

int parse_proxy(const char* proxy_addr, unsigned int* ip, unsigned short* port) {
    int err = sys_parse_ip_port(proxy_addr, ip, port, 0);
    if (err != 0) VORN_ERROR("Could not determine SOCKS proxy server address");
    return err;
}

int connect_proxy(sys_socket_t* sock, unsigned int ip, unsigned short port, int max_inactivity_ms) {
    int err = sys_tcp_connect(sock, ip, port, max_inactivity_ms, 0, 0);
    if (err != 0) VORN_ERROR("Couldn't connect to SOCKS server, err: " << err);
    return err;
}

}  // namespace

int sys_tcp_connect_socks(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                          int version, const char* uname, const char* pass, int max_inactivity_ms,
                          std::string* bound_addr) {
    if (version == SOCKS_PROTOCOL_4)
        return sys_tcp_connect_socks4(sock, proxy_addr, dest_addr, uname, max_inactivity_ms);
    return sys_tcp_connect_socks5(sock, proxy_addr, dest_addr, uname, pass, max_inactivity_ms,
                                  bound_addr);
}

int sys_tcp_connect_socks4(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, int max_inactivity_ms) {
    int err = check_addresses(proxy_addr, dest_addr);
    if (err != 0) return err;
    unsigned int proxy_ip = 0;
    unsigned short proxy_port = 0;
    err = parse_proxy(proxy_addr, &proxy_ip, &proxy_port);
    if (err != 0) return err;

    const char* colon = std::strchr(dest_addr, ':');
    if (colon == nullptr) {
        VORN_ERROR("Destination port not specified");
        return SYS_ERROR_EINVAL;
    }
    unsigned short dest_port = static_cast<unsigned short>(std::strtol(colon + 1, nullptr, 10));
    std::string host(dest_addr, static_cast<size_t>(colon - dest_addr));
    unsigned int dest_ip = 0;
    // A host this side cannot resolve goes to the proxy by name (4a).
    bool by_name = sys_name_to_ip(host.c_str(), &dest_ip) != 0;

    err = connect_proxy(sock, proxy_ip, proxy_port, max_inactivity_ms);
    if (err != 0) return err;
    AutoSocket guard(sock);
    Handshake hs(*sock, max_inactivity_ms);

    hs.put(SOCKS_PROTOCOL_4);
    hs.put(SOCKS_CMD_TCP_CONNECT);
    hs.put16(dest_port);
    hs.put32(by_name ? 1u : dest_ip);
    if (uname != nullptr) hs.put_text(uname, std::strlen(uname));
    hs.put(0);
    if (by_name) {
        hs.put_text(host.data(), host.size());
        hs.put(0);
    }
    if ((err = hs.send()) != 0) return err;
    if ((err = hs.receive(8)) != 0) return err;

    unsigned char status = hs.at(1);
    if (status == SOCKS4_GRANTED) {
        guard.dismiss();
        return 0;
    }
    if (status == SOCKS4_REJECTED)
        VORN_ERROR("SOCKS request rejected");
    else
        VORN_ERROR("SOCKS gateway requires identd");
    return -1;
}

int sys_tcp_connect_socks5(sys_socket_t* sock, const char* proxy_addr, const char* dest_addr,
                           const char* uname, const char* pass, int max_inactivity_ms,
                           std::string* bound_addr) {
    int err = check_addresses(proxy_addr, dest_addr);
    if (err != 0) return err;
    const bool with_credentials = uname != nullptr && pass != nullptr && *uname != 0 && *pass != 0;
    size_t uname_len = with_credentials ? std::strlen(uname) : 0;
    size_t pass_len = with_credentials ? std::strlen(pass) : 0;
    if (with_credentials && (uname_len > 255 || pass_len > 255)) {
        VORN_ERROR("SOCKS usernames/passwords cannot exceed 255 characters");
        return SYS_ERROR_EINVAL;
    }
    unsigned int proxy_ip = 0;
    unsigned short proxy_port = 0;
    err = parse_proxy(proxy_addr, &proxy_ip, &proxy_port);
    if (err != 0) return err;
    err = connect_proxy(sock, proxy_ip, proxy_port, max_inactivity_ms);
    if (err != 0) return err;
    AutoSocket guard(sock);
    Handshake hs(*sock, max_inactivity_ms);

    // Method negotiation.
    hs.put(SOCKS_PROTOCOL_5);
    if (with_credentials) {
        hs.put(2);
        hs.put(SOCKS_AUTH_METHOD_NONE);
        hs.put(SOCKS_AUTH_METHOD_UPASS);
    } else {
        hs.put(1);
        hs.put(SOCKS_AUTH_METHOD_NONE);
    }
    if ((err = hs.send()) != 0) return err;
    if ((err = hs.receive(2)) != 0) return err;
    if (hs.at(0) != SOCKS_PROTOCOL_5) return bad_reply("a method reply of wrong version", hs.at(0));
    unsigned char method = hs.at(1);
    if (method == SOCKS_AUTH_NOT_ACCEPTABLE) {
        VORN_ERROR("Specified authentication method(s) unacceptable");
        return SYS_ERROR_EACCESS;
    }
    if (method == SOCKS_AUTH_METHOD_UPASS) {
        if (!with_credentials) {
            VORN_ERROR("Server requires authentication but none supplied.");
            return SYS_ERROR_EACCESS;
        }
        hs.put(SOCKS_AUTH_PROTOCOL);
        hs.put(static_cast<unsigned char>(uname_len));
        hs.put_text(uname, uname_len);
        hs.put(static_cast<unsigned char>(pass_len));
        hs.put_text(pass, pass_len);
        if ((err = hs.send()) != 0) return err;
        if ((err = hs.receive(2)) != 0) return err;
        if (hs.at(0) != SOCKS_AUTH_PROTOCOL)
            return bad_reply("an authentication reply of wrong version", hs.at(0));
        if (hs.at(1) != SOCKS_SUCCESS) return SYS_ERROR_EACCESS;
    } else if (method != SOCKS_AUTH_METHOD_NONE) {
        return bad_reply("a method that was not offered", method);
    }

    // CONNECT request: by address when this side can resolve it, else by name.
    hs.put(SOCKS_PROTOCOL_5);
    hs.put(SOCKS_CMD_TCP_CONNECT);
    hs.put(0);
    unsigned int dest_ip = 0;
    unsigned short dest_port = 0;
    if (sys_parse_ip_port(dest_addr, &dest_ip, &dest_port, 0) == 0) {
        hs.put(SOCKS_ATYP_IPV4);
        hs.put32(dest_ip);
        hs.put16(dest_port);
    } else {
        const char* colon = std::strchr(dest_addr, ':');
        if (colon == nullptr) {
            VORN_ERROR("Cannot connect to SOCKS server without port specified");
            return SYS_ERROR_EINVAL;
        }
        size_t name_len = static_cast<size_t>(colon - dest_addr);
        // The request carries the name's length in one byte.
        if (name_len > 255) {
            VORN_ERROR("SOCKS destination host names cannot exceed 255 characters");
            return SYS_ERROR_EINVAL;
        }
        unsigned short port = 0;
        if (sys_name_to_port(colon + 1, &port) != 0) port = 0;
        hs.put(SOCKS_ATYP_DOMAINNAME);
        hs.put(static_cast<unsigned char>(name_len));
        hs.put_text(dest_addr, name_len);
        hs.put16(port);
    }
    if ((err = hs.send()) != 0) return err;

    if ((err = hs.receive(4)) != 0) return err;
    if (hs.at(0) != SOCKS_PROTOCOL_5) return bad_reply("a reply of wrong version", hs.at(0));
    unsigned char code = hs.at(1);
    if (code != SOCKS_SUCCESS) return socks5_reply_result(code);

    std::string bound;
    unsigned char atyp = hs.at(3);
    if (atyp == SOCKS_ATYP_IPV4) {
        if ((err = hs.receive(6)) != 0) return err;
        bound = sys_ip_port_to_string(hs.u32_at(0), hs.u16_at(4));
    } else if (atyp == SOCKS_ATYP_DOMAINNAME) {
        if ((err = hs.receive(1)) != 0) return err;
        size_t n = hs.at(0);
        if ((err = hs.receive(n + 2)) != 0) return err;
        bound.assign(reinterpret_cast<const char*>(hs.msg().data()), n);
        bound += ':';
        bound += std::to_string(hs.u16_at(n));
    } else if (atyp == SOCKS_ATYP_IPV6) {
        if ((err = hs.receive(18)) != 0) return err;
        VORN_WARN("Cannot determine SOCKS server's bound address");
        bound = "unknown";
    } else {
        // Its length is unknown: what follows cannot be told from the
        // destination's data.
        return bad_reply("an unknown address type", atyp);
    }
    if (bound_addr != nullptr) *bound_addr = bound;
    guard.dismiss();
    return 0;
}

}  // namespace vorn
