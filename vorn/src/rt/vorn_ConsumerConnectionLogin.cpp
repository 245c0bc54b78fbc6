// vorn_ConsumerConnectionLogin: the consumer connection's server list, its
// connection cycles and one login attempt: TCP connect, the server's init
// message, the login request (a token from the token service over HTTPS, else
// a Diffie-Hellman exchange with an AES-encrypted credential) and the
// server's answer, all within one time limit.
//
// Owns: nothing beyond the members of ConsumerConnection it fills. Threads:
// the communication thread (cycles, attempts), the thread of a synchronous
// open (connect), the application's threads (server list, connected host),
// all under the connection lock, released while an attempt waits in poll or
// for the token service. Must not: hold the connection lock across a wait,
// send the password to a token host the record server merely names, credit
// server bytes as entropy, or write a password into a log line.
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "vorn/crypto/vorn_AES.h"
#include "vorn/http/vorn_HttpClient2.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/private/vorn_ConsumerConnection.h"
#include "vorn/rt/vorn_RT_Control.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rt/vorn_RT_Properties.h"
#include "vorn/sys/vorn_TmpBuffer.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"
#include "vorn/sys/vorn_sys_time.h"
#include "vorn/text/vorn_HexDump.h"

// The DH and BN_* key interface is deprecated in OpenSSL 3 but gives the
// record servers' exchange byte for byte (generator and prime from hex, the
// secret without leading zero bytes).
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vorn {

namespace {

// An entry whose host is exactly this text is not connected to by name: attempt_connection takes
// its user field as the number of a socket that is open already.
const char kCclAttachSocket[] = "&attach_socket&";
const char kCclTokenPath[] = "/QuillOraTokenAuth/getToken";
const char kCclBuildFailed[] = "Couldn't build login request";
const char kCclInvalidInit[] = "Server sent invalid init msg";
const char kCclAuthServerError[] = "Error receiving response from auth server";
const char kCclTokenHostsProperty[] = "RT_TOKEN_HOSTS";
const int kCclSocketBufferSize = 65536;
// The exact salt length build_login_request_dh accepts. The initialization vector is cut from the
// salt at an offset of 0 to 15, so with 32 bytes at least 17 follow whatever the offset.
const size_t kCclSaltSize = 32;
// Inline room of the secret, credential and token buffers.
const int kCclLoginBufferSize = 2048;

// Fractions of a second are dropped, so a wait of 0.3 s counts as 0 or as 1, depending on whether
// a second boundary falls in it. The timing code clamps differences of these values at 0, so a
// clock that steps back never adds to the time left.
long ccl_now_sec() {
    sys_time_t sec = 0;
    unsigned int usec = 0;
    sys_gettimeofday(&sec, &usec);
    return static_cast<long>(sec);
}

// "host[a.b.c.d:port]", the address text of the attempt's log lines.
std::string ccl_address_text(const std::string& host, unsigned int ip, unsigned short port) {
    return host + "[" + sys_ip_port_to_string(ip, port) + "]";
}

// The host name of a "name[:port]" text, lower-cased.
std::string ccl_host_name(const std::string& host_port) {
    // Without a colon find gives npos and substr takes the whole text; "Auth01:443" and "AUTH01"
    // both end as "auth01", so comparisons made with this name ignore the port and the case.
    std::string name = host_port.substr(0, host_port.find(':'));
    // The lambda takes an unsigned char because tolower is undefined for the negative values a
    // plain char may hold.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

// A token host text must be a plain "name[:port]": nothing that could turn
// the URL built from it into one for another host.
bool ccl_plain_host_port(const std::string& text) {
    // Only the first colon splits the text; a second one lands in the port and fails the digit
    // test. "a:1@b" is refused the same way: its port text would be "1@b". '/', '?', '@' and '['
    // in the name are refused by the character test.
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '-') return false;
    if (colon == std::string::npos) return true;
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (unsigned char c : port)
        if (!std::isdigit(c)) return false;
    return true;
}

// Whether the token service at `token_host` may see the password: it is the
// record server's own host, or one the RT_TOKEN_HOSTS property lists
// (comma-separated names; one starting with '.' takes every name in that
// domain).
bool ccl_token_host_trusted(const std::string& token_host, const std::string& server_host) {
    // The shape is checked before any comparison, because ccl_host_name cuts at the first colon:
    // for "a:1@b" it would compare "a", while a URL built from the whole text would lead to "b".
    if (!ccl_plain_host_port(token_host)) return false;
    const std::string name = ccl_host_name(token_host);
    if (name == ccl_host_name(server_host)) return true;
    char value[JQW::MAX_PROPERTY_SIZE];
    const size_t len = JQW::get_property(kCclTokenHostsProperty, value, nullptr);
    // Built from the returned length. With length 0 the loop below runs once, on an empty entry,
    // and the result is false.
    const std::string hosts(value, len);
    size_t start = 0;
    // The <= gives the text after the last comma its turn, even when it is empty. For "a,b" start
    // goes 0, 2, 4 and the loop ends as 4 is past the size of 3.
    while (start <= hosts.size()) {
        size_t end = hosts.find(',', start);
        if (end == std::string::npos) end = hosts.size();
        std::string entry = hosts.substr(start, end - start);
        // For an entry of blanks alone, find_first_not_of gives npos and the whole entry is
        // erased; the next line then gets npos + 1, which wraps to 0, and erases nothing more from
        // the empty text.
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        // A port written in the property is dropped here, so a listed host matches whatever port
        // the token host text carries.
        entry = ccl_host_name(entry);
        if (!entry.empty()) {
            if (entry[0] == '.') {
                // The leading dot takes part in the comparison, and the name must be longer than
                // the entry: ".lan" takes "ora.lan", but neither "lan" nor "oralan".
                if (name.size() > entry.size() &&
                    name.compare(name.size() - entry.size(), entry.size(), entry) == 0)
                    return true;
            } else if (entry == name) {
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

// The fields both login requests share.
void ccl_fill_login(RT_RequestRep* req, int tag, const std::string& key, const char* token,
                    size_t token_len) {
    // The caller's tag tells the two schemes apart: 3 for a token from the token service, with an
    // empty key, and 2 for the Diffie-Hellman exchange, with the client's public key in hex as the
    // key.
    req->tag = tag;
    req->type = RT_Request::REQUEST_TYPE_LOGIN;
    req->symbol_type = RT_Request::SYMBOL_TYPE_UNKNOWN;
    req->service = rt_ctrl::LOGIN;
    req->key = key;
    req->options = hxqrt_label;
    // Assigned with its length, since an encrypted token may contain zero bytes.
    req->auth_token.assign(token, token_len);
}

// A whole frame (type, 3-byte length, body) at the front of `buff`.
bool ccl_whole_frame_buffered(const DynBuffer& buff) {
    // Without this test the size - 4 below would wrap around for a buffer shorter than the header.
    if (buff.size() < 4) return false;
    const unsigned char* p = buff.data();
    // The length is big-endian and does not count the 4 header bytes: 00 01 02 means a body of 258
    // bytes, so 262 must be buffered.
    const size_t body = (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    return buff.size() - 4 >= body;
}

struct CclBnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
typedef std::unique_ptr<BIGNUM, CclBnFree> CclBignum;

// BN_bn2hex allocates its text with OpenSSL's allocator, so it has to go back through
// OPENSSL_free, not delete or free.
struct CclOpensslFree {
    void operator()(char* p) const { OPENSSL_free(p); }
};
typedef std::unique_ptr<char, CclOpensslFree> CclOpensslText;

// A hexadecimal text as a number; null when it is not one, whole.
BIGNUM* ccl_bn_from_hex(const char* p, int len) {
    // The message fields come as pointer and length; the copy adds the terminating zero BN_hex2bn
    // needs.
    const std::string text(p != nullptr ? p : "", p != nullptr ? static_cast<size_t>(len) : 0);
    BIGNUM* bn = nullptr;
    // BN_hex2bn stops at the first character that is not a hex digit and returns how many it used:
    // "12G4" gives 2 instead of 4 and is refused. A zero byte inside the text shortens the count
    // in the same way. The caller owns the number returned on success.
    if (text.empty() || BN_hex2bn(&bn, text.c_str()) != static_cast<int>(text.size())) {
        BN_free(bn);
        return nullptr;
    }
    return bn;
}

// The 16, 24 or 32-byte AES key a prime of 1024, 1536 or 2048 bits gives.
bool ccl_supported_prime(const BIGNUM* p) {
    // The length must match exactly: a prime whose top bit is clear, say of 1023 bits, is refused,
    // because the AES key length is later derived from the size of the prime.
    const int bits = BN_num_bits(p);
    return bits == 1024 || bits == 1536 || bits == 2048;
}

// 2 <= y <= p - 2
bool ccl_public_value_in_range(const BIGNUM* y, const BIGNUM* p) {
    // For p = 23 the upper bound is 21. The values cut off at the ends give away the secret: y = 1
    // makes it 1 for every client key, and y = p - 1 makes it 1 or p - 1.
    CclBignum upper(BN_dup(p));
    if (!upper || !BN_sub_word(upper.get(), 2)) return false;
    return BN_cmp(y, BN_value_one()) > 0 && BN_cmp(y, upper.get()) <= 0;
}

}  // namespace

// ---- the server list -------------------------------------------------------

rt_errno ConsumerConnection::set_connection_info(const char* host, const char* usr,
                                                 const char* pass) {
    ScopedLock<ConsumerConnection> guard(*this);
    // The entry is created before the list is cleared, so refused arguments leave the old list in
    // place.
    RT_ConnectionProtocol* entry = RT_ConnectionProtocol::create(host, usr, pass);
    if (entry == nullptr) return RT_E_INVAL;
    connection_protocols.clear();
    connection_protocols.emplace_back(entry);
    VORN_DEB(DEB_TRACE, "set_connection {" << entry->user << "}:{***}@" << entry->host);
    return RT_NO_ERROR;
}

// Unlike the form with three arguments, this one clears the list before it parses. When a piece is
// refused, the list holds the pieces before it: of "a|b|c" with b refused, only a remains. An
// attempt already running is not disturbed, as connect() works on copies.
rt_errno ConsumerConnection::set_connection_info(const char* uri) {
    if (uri == nullptr) return set_connection_info(nullptr, nullptr, nullptr);
    ScopedLock<ConsumerConnection> guard(*this);
    connection_protocols.clear();
    return static_cast<rt_errno>(parse_connection_info(uri));
}

// Appends one entry per piece between '|' characters and stops at the first piece that create
// refuses. It takes no lock itself, so the caller must hold the connection lock. Null or empty
// text still gives one piece, the empty one, and so does a '|' at the end.
int ConsumerConnection::parse_connection_info(const char* uri) {
    const std::string text = uri != nullptr ? uri : "";
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        // For the last piece bar is npos, and the huge count is cut by substr to the end of the
        // text.
        const std::string piece = text.substr(start, bar - start);
        // Looked up anew for each piece: it is null for the first piece of an empty list, and from
        // then on each later piece is created with the front entry at hand.
        const RT_ConnectionProtocol* first =
            connection_protocols.empty() ? nullptr : connection_protocols.front().get();
        RT_ConnectionProtocol* entry = RT_ConnectionProtocol::create(piece.c_str(), first);
        if (entry == nullptr) return RT_E_INVAL;
        connection_protocols.emplace_back(entry);
        VORN_DEB(DEB_TRACE, "parse_connection_info {" << entry->user << "}:{***}@" << entry->host);
        if (bar == std::string::npos) return 0;
        start = bar + 1;
    }
}

// Rebuilds the list as "user-serial:password@host" pieces joined by '|', leaving out what is
// empty. The text holds the passwords in clear, so it must not be logged. The pointer leads into
// m_connection_string, which the next call rewrites. dest_sz, which may be null, receives the
// length of the last piece: for "u:p@a|b" it gets 1, not 7.
const char* ConsumerConnection::get_connection_info(size_t* dest_sz) {
    ScopedLock<ConsumerConnection> guard(*this);
    m_connection_string.clear();
    size_t last = 0;
    for (const std::unique_ptr<RT_ConnectionProtocol>& entry : connection_protocols) {
        if (!m_connection_string.empty()) m_connection_string += '|';
        const size_t begin = m_connection_string.size();
        std::string who = entry->user;
        if (!entry->serial.empty()) who += "-" + entry->serial;
        if (!entry->passwd.empty()) who += ":" + entry->passwd;
        if (!who.empty()) m_connection_string += who + "@";
        m_connection_string += entry->host;
        last = m_connection_string.size() - begin;
    }
    if (dest_sz != nullptr) *dest_sz = last;
    return m_connection_string.c_str();
}

// Returns null when there is no current entry or its host is empty. The host is copied into a
// member so that the pointer outlives a change of current_connection, but a later call of this
// overload rewrites that member. connect() sets the current entry before its attempt begins, so a
// host can be reported before the login is complete.
const char* ConsumerConnection::get_connected_host() {
    ScopedLock<ConsumerConnection> guard(*this);
    if (!current_connection || current_connection->host.empty()) return nullptr;
    m_connected_host = current_connection->host;
    return m_connected_host.c_str();
}

// Copies the host to the caller's string under the lock, so the result does not depend on later
// calls. On false the string is cleared.
bool ConsumerConnection::get_connected_host(std::string& host) {
    ScopedLock<ConsumerConnection> guard(*this);
    if (!current_connection || current_connection->host.empty()) {
        host.clear();
        return false;
    }
    host = current_connection->host;
    return true;
}

// ---- connection cycles -----------------------------------------------------

void ConsumerConnection::connect_loop(bool post_ctrl_msg) {
    // Each cycle waits out connect_retry_timer_curr and then runs connect() over the whole list,
    // until one succeeds or shutdown is set. Only the first failure is posted, and only when
    // post_ctrl_msg is true; a success is posted in either case, unless shutdown came first.
    RT_Message result;
    ScopedLock<ConsumerConnection> guard(*this);
    long c = ccl_now_sec();
    while (!shutdown) {
        // A RECONNECT with a negative delay must not mean an endless wait.
        if (connect_retry_timer_curr < 0) connect_retry_timer_curr = connect_retry_timer_param;
        // Copied while the lock is held, because the poll below runs without it.
        const sys_socket_t notify = thrd_comm_sock;
        const int wait_ms = connect_retry_timer_curr * 1000;
        guard.unlock();
        int ready = 0;
        // Whether the poll ended by time or by a notification does not matter here: the clock
        // alone decides below if an attempt is due. A timer of 0 makes the poll return at once.
        sys_poll1(notify, SYS_POLL_READ, &ready, wait_ms);
        guard.lock();

        // Requests made while there is no connection are dropped.
        requests.clear();
        // Unread notification bytes would make the next poll return immediately, and the loop
        // would spin until the timer ran out.
        drain_notify_sock(thrd_comm_sock);
        const long now = ccl_now_sec();
        // With 10 s left and a wake-up after 4 s, 6 remain; c moves to now, so the same 4 s are
        // not subtracted twice.
        connect_retry_timer_curr -= static_cast<int>(std::max(0L, now - c));
        if (connect_retry_timer_curr > 0) {
            c = now;
            continue;
        }

        // connect() must be entered without the lock: the attempt gives up only its own hold on it
        // while it waits.
        guard.unlock();
        const long before = ccl_now_sec();
        const int rc = connect(&result);
        guard.lock();
        // Set again after every attempt, replacing whatever value the timer was given while the
        // attempt ran.
        connect_retry_timer_curr = connect_retry_timer_param;
        if (shutdown) break;
        if (rc != 0) {
            VORN_ERROR("RT: ServerConnect, connect failed e:" << rc);
            if (post_ctrl_msg) {
                // A copy is posted, because the next attempt clears result and fills it again.
                post_control_msg(new RT_Message(result));
                post_ctrl_msg = false;
            }
            // Counting from before the attempt lets its duration count towards the next interval
            // when a notification ends that wait early: with an interval of 15 s and an attempt of
            // 6 s, a wake-up 9 s after the attempt is enough to start the next one.
            c = before;
            continue;
        }
        post_control_msg(new RT_Message(result));
        break;
    }
}

// Tries the entries in order and stops at the first that logs in. When all fail, the code and the
// message of the last attempt are what the caller sees. With an empty list login_msg is left
// untouched. The caller must not hold the connection lock.
int ConsumerConnection::connect(RT_Message* login_msg) {
    // The attempts go through copies: set_connection_info may replace the
    // list while an attempt runs without the lock.
    std::vector<std::unique_ptr<RT_ConnectionProtocol>> entries;
    {
        ScopedLock<ConsumerConnection> guard(*this);
        if (connection_protocols.empty()) return RT_E_INVAL;
        for (const std::unique_ptr<RT_ConnectionProtocol>& entry : connection_protocols)
            entries.emplace_back(entry->copy());
    }
    int rc = RT_E_INVAL;
    for (size_t i = 0; i < entries.size(); ++i) {
        {
            ScopedLock<ConsumerConnection> guard(*this);
            // Replaced under the lock, since get_connected_host reads it from other threads; the
            // entry of the previous attempt is freed here.
            current_connection = std::move(entries[i]);
        }
        // Called outside both guarded scopes, so that the attempt's own guard is the only hold on
        // the lock and its waits really release it.
        rc = attempt_connection(login_msg);
        ScopedLock<ConsumerConnection> guard(*this);
        if (rc == 0) {
            login_msg->set(FIDS::USER_HOST, current_connection->host.c_str());
            return 0;
        }
        // Only the failure of the last entry clears the current connection; before that, the next
        // pass replaces it.
        if (i + 1 == entries.size()) current_connection.reset();
    }
    return rc;
}

// ---- one attempt -----------------------------------------------------------

int ConsumerConnection::attempt_connection(RT_Message* login_msg) {
    // Runs the steps WAIT_TCP_CONNECT, READ_INIT_MSG, SEND_LOGIN_REQ and READ_LOGIN_MSG in that
    // order, one per ready event, and returns 0 only once the server's answer carries no error.
    // Every failure is returned as the code, and disconnect() is called once an entry has been
    // taken up.
    ScopedLock<ConsumerConnection> guard(*this);
    login_msg->clear();
    // The result starts out as a shutdown, so the returns for shutdown need not describe it;
    // fail() replaces only the error and keeps the DISCONNECTED key.
    login_msg->set_key(rt_ctrl::DISCONNECTED);
    login_msg->set_error(RT_E_SHUTDOWN, "Shutdown");
    if (shutdown) return RT_E_SHUTDOWN;

    // The new connection starts a new compressed stream, so inflate state from the previous one
    // must not be carried over. A failure is logged and the attempt goes on.
    const rt_errno zrc = z_strm.reset();
    if (zrc != RT_NO_ERROR) VORN_ERROR("inflateInit failed; e: " << zrc);

    const RT_ConnectionProtocol& entry = *current_connection;
    // An attached socket skips the connect, the init message and the login: the result becomes
    // CONNECTED at once. An entry without a number fails with RT_E_INVAL.
    if (entry.host == kCclAttachSocket) {
        if (!entry.user.empty()) {
            server_sock = std::atoi(entry.user.c_str());
            VORN_INFO("RT: Attaching to socket: " << server_sock);
            prevent_future_reconnection();
            requests.clear();
            login_msg->clear();
            login_msg->set_key(rt_ctrl::CONNECTED);
            return 0;
        }
        VORN_ERROR("RT: connect() waiting for new socket attachment");
        login_msg->set_error(RT_E_INVAL, "waiting for new socket attachment");
        disconnect();
        return RT_E_INVAL;
    }

    VORN_INFO("Connect attempt " << entry.user << "@" << entry.host);
    unsigned int ip = 0;
    unsigned short port = 0;
    int rc = entry.resolve(&ip, &port);
    if (rc != 0) {
        VORN_ERROR("RT: connect() failed to resolve current connection for:" << entry.host
                                                                             << " e:" << rc);
        login_msg->set_error(static_cast<rt_errno>(rc), "gethostbyname() failure");
        disconnect();
        return rc;
    }
    const std::string address = ccl_address_text(entry.host, ip, port);

    sys_socket_t sock = SYS_INVALID_SOCKET;
    // Returning 0 means only that the connect has begun; its outcome is found in the
    // WAIT_TCP_CONNECT step.
    rc = sys_tcp_connect_async(&sock, ip, port, kCclSocketBufferSize, kCclSocketBufferSize);
    if (rc != 0) {
        VORN_ERROR("RT: connect() failed: " << address << " e:" << rc);
        login_msg->set_error(static_cast<rt_errno>(rc), "connect() failure");
        disconnect();
        return rc;
    }
    server_sock = sock;
    rc = sys_so_set_blocking(sock, false);
    if (rc != 0) VORN_WARN("RT: connect() failed to set socket to non-blocking e:" << rc);

    // Fails the attempt: the description goes into the result message.
    auto fail = [&](int err, const char* desc) {
        login_msg->set_error(static_cast<rt_errno>(err), desc);
        disconnect();
        return err;
    };

    sys_poll_sock_t socks[2];
    // The notify socket is polled too, so that another thread can end the wait, for instance after
    // setting shutdown.
    socks[0].sock = thrd_comm_sock;
    socks[0].events = SYS_POLL_READ;
    socks[1].sock = sock;
    socks[1].events = SYS_POLL_READ | SYS_POLL_PRI | SYS_POLL_WRITE;
    ConnectionState state = WAIT_TCP_CONNECT;
    // Seconds left for the whole attempt. Only time spent in the poll below is charged to it; the
    // token request runs under its own token_timeout_param.
    int remaining = connect_wait_time_param;
    bool login_complete = false;
    // Keeps the login request from being built twice when it takes several writes: later passes
    // only flush what is left.
    bool request_built = false;
    RT_Message init_msg;
    VORN_DEB(DEB_TRACE, "Beginning auth protocol");

    for (;;) {
        if (login_complete) {
            if (login_msg->get_error() != RT_NO_ERROR) {
                VORN_ERROR("RT: authentication failure " << *login_msg);
                disconnect();
                return login_msg->get_error();
            }
            VORN_INFO("RT: connected to server " << address << ":" << *login_msg);
            requests.clear();
            return 0;
        }

        // A whole frame left over from the last read is taken before the
        // socket is waited for again.
        const bool reading = state == READ_INIT_MSG || state == READ_LOGIN_MSG;
        // Bytes already in read_buff do not make the socket readable, and the server may send
        // nothing more until it is answered, so a poll here could use up the time limit with the
        // message already at hand.
        bool socket_ready = reading && ccl_whole_frame_buffered(read_buff);
        if (!socket_ready) {
            const long before = ccl_now_sec();
            // A thread that takes the lock during the poll finds no socket here. The local copy
            // keeps the descriptor, and it is put back right after the lock is regained, before
            // any path that calls disconnect().
            server_sock = SYS_INVALID_SOCKET;
            guard.unlock();
            socks[0].events_ready = 0;
            socks[1].events_ready = 0;
            int nready = 0;
            // The return code and the count are not used; the cleared events_ready fields tell
            // what happened, and after a timeout both stay 0.
            sys_poll(socks, 2, &nready, remaining * 1000);
            guard.lock();
            server_sock = sock;
            if (shutdown) {
                disconnect();
                return RT_E_SHUTDOWN;
            }
            if (socks[0].events_ready != 0) drain_notify_sock(thrd_comm_sock);
            socket_ready = socks[1].events_ready != 0;
            // With 15 s left and a poll of 4 s, 11 remain for all later steps; progress never
            // renews the limit.
            remaining -= static_cast<int>(std::max(0L, ccl_now_sec() - before));
        }

        if (socket_ready) {
            switch (state) {
                case WAIT_TCP_CONNECT: {
                    int err = 0;
                    // This flag is taken as a failed connect, and the socket's pending error gives
                    // the reason. The branch must end with a nonzero err even when the socket
                    // reports 0, as a 0 would pass for success, hence RT_E_UNKNOWN.
                    if ((socks[1].events_ready & SYS_POLL_PRI) != 0) {
                        int pending = 0;
                        const int so_rc = sys_so_get_so_error(sock, &pending);
                        if (so_rc != 0) {
                            VORN_ERROR(
                                "TCP Connection failed, no error available so_opt e:" << so_rc);
                            err = so_rc;
                        } else if (pending == 0) {
                            VORN_ERROR("OS reported no error on socket, set to -51");
                            err = RT_E_UNKNOWN;
                        } else {
                            err = pending;
                        }
                    } else {
                        int written = 0;
                        // Writes no bytes; only the result code is wanted, to show whether the
                        // socket can be used before the init message is awaited.
                        err = sys_write_socket(sock, "", 0, &written);
                    }
                    if (err != 0) {
                        VORN_ERROR("TCP Connection failed e:" << err);
                        return fail(err, "TCP Connection failed");
                    }
                    state = READ_INIT_MSG;
                    // Write interest is dropped, since a connected socket with room in its buffer
                    // is writable all the time and the poll would return at once, over and over.
                    socks[1].events = SYS_POLL_READ;
                    break;
                }
                case READ_INIT_MSG: {
                    bool complete = false;
                    const int err = read_single_message(&init_msg, &complete);
                    if (err != 0) {
                        VORN_ERROR("Reading init msg " << address << " e:" << err);
                        return fail(err, "Reading init message");
                    }
                    // An incomplete message is no error: the state stays as it is and the next
                    // pass waits for more bytes.
                    if (complete) {
                        state = SEND_LOGIN_REQ;
                        socks[1].events = SYS_POLL_WRITE;
                    }
                    break;
                }
                case SEND_LOGIN_REQ: {
                    int err = 0;
                    if (!request_built) {
                        RT_RequestRep login_req;
                        int brc = build_login_request_tarn(init_msg, &login_req);
                        // The token request releases the lock, so shutdown may have been set
                        // meanwhile. It is tested before brc, or a closing connection would go on
                        // to the second scheme.
                        if (shutdown) {
                            disconnect();
                            return RT_E_SHUTDOWN;
                        }
                        // Any failure of the token scheme leads here, a host that was not accepted
                        // and a 401 answer included. The same login_req is passed on, and its key
                        // is overwritten by either outcome of the second scheme.
                        if (brc != 0) {
                            VORN_WARN("Error authenticating with Tarn: "
                                      << brc << ". Trying old auth scheme");
                            brc = build_login_request_dh(init_msg, &login_req);
                            // After a failed build the key field holds the error text, not a key.
                            if (brc != 0) return fail(brc, login_req.key.c_str());
                        }
                        request_built = true;
                        err = write_request(login_req);
                    } else {
                        err = flush_socket();
                    }
                    if (err != 0) {
                        VORN_ERROR("Writing login req " << address << " e:" << err);
                        return fail(err, "Writing login req");
                    }
                    // Both buffers must be empty before write interest is given up; otherwise the
                    // rest of the request would never be sent and the server would never answer.
                    if (write_buff.size() == 0 && sock_out_buff.size() == 0) {
                        state = READ_LOGIN_MSG;
                        socks[1].events = SYS_POLL_READ;
                    }
                    break;
                }
                case READ_LOGIN_MSG: {
                    // The answer goes straight into the caller's message. Whether it accepts or
                    // refuses the login is judged at the top of the loop, once login_complete is
                    // set.
                    const int err = read_single_message(login_msg, &login_complete);
                    if (err != 0) {
                        VORN_ERROR("Reading login msg " << address << " e:" << err);
                        return fail(err, "Reading login message");
                    }
                    break;
                }
            }
        }

        // Tested on every pass, with or without an event, so a server that sends its message in
        // small pieces still runs into the limit.
        if (remaining <= 0) {
            VORN_ERROR("RT: connect() time out: " << address << " e:" << 110);
            return fail(110, "Connection Timed Out");
        }
    }
}

// ---- the two login requests ------------------------------------------------

int ConsumerConnection::build_login_request_tarn(const RT_Message& init_msg,
                                                 RT_RequestRep* login_req) {
    // The init message names the token service. Must be called with the connection lock held
    // exactly once, as it is released during the request. On failure login_req->key holds a text
    // for the log or the result, on success it is empty.
    const std::string token_host = init_msg.get(FIDS::AUTH_SERVICE).to_string();
    if (token_host.empty()) {
        VORN_ERROR(kCclInvalidInit);
        login_req->key = kCclInvalidInit;
        return RT_E_PROTOCOL;
    }
    // The init message is not authenticated: the password goes only to the
    // record server's own host or to a host the process trusts.
    if (!ccl_token_host_trusted(token_host, current_connection->host)) {
        VORN_WARN("Token service host not trusted: " << token_host
                                                     << " (not the server's host nor in "
                                                     << kCclTokenHostsProperty << ")");
        login_req->key = "Token service host not trusted";
        return RT_E_ACCESS;
    }

    HttpRequest2 request;
    request.method(HTTPMETHOD_GET).version(HTTPVERSION_11);
    // token_host may include a port. It has passed ccl_plain_host_port by now, so it cannot bring
    // a path or user part into the URL.
    request.url().protocol("https").host(token_host).path(kCclTokenPath);
    request.header().set("X-Hxq-Username", current_connection->user);
    request.header().set("X-Hxq-Serial", current_connection->serial);
    request.header().set("X-Hxq-Password", current_connection->passwd);
    // Read while the lock is still held; the request below runs without it.
    const int timeout = token_timeout_param;

    // The exchange runs without the connection lock, so that close, getFD and
    // set_connection_info never wait for the token service; the socket shows
    // -1 meanwhile, as in the attempt's poll.
    HttpResponse2 response;
    const sys_socket_t sock = server_sock;
    server_sock = SYS_INVALID_SOCKET;
    // Releases the hold that belongs to the guard in attempt_connection. The matching lock() must
    // come before any return, because that guard unlocks again when it ends.
    unlock();
    int rc;
    {
        // The inner block destroys the client, and whatever it has to close, before the lock is
        // taken again.
        HttpClient2 client;
        rc = client.send_request(response, request, timeout);
    }
    lock();
    server_sock = sock;

    if (rc != 0) {
        VORN_ERROR("Error receiving response from auth server: " << rc);
        login_req->key = kCclAuthServerError;
        return RT_E_NO_CONN;
    }
    // Only status 200 yields a token: the body is taken as it is, by its length.
    if (response.status() == 200) {
        ccl_fill_login(login_req, 3, std::string(),
                       reinterpret_cast<const char*>(response.content()), response.content_size());
        return 0;
    }
    if (response.status() == 401) {
        VORN_ERROR("Error authenticating: " << response.reason());
        login_req->key = response.reason();
        return RT_E_ACCESS;
    }
    VORN_ERROR("Error receiving response from auth server: " << response.reason() << "("
                                                             << response.status() << ")");
    login_req->key = kCclAuthServerError;
    return RT_E_NO_CONN;
}

int ConsumerConnection::build_login_request_dh(const RT_Message& init_msg,
                                               RT_RequestRep* login_req) {
    // Every failure gives the caller the same text and code; the particular reason goes only to
    // the log.
    auto refuse = [login_req]() {
        login_req->key = kCclBuildFailed;
        return RT_E_UNKNOWN;
    };
    const RT_Field generator = init_msg.get(FIDS::GENERATOR);
    const RT_Field salt = init_msg.get(FIDS::SALT);
    int prime_len = 0;
    // The prime travels in the message's permissions and the server's public value in its key,
    // both as hex text.
    const char* prime = init_msg.get_permissions(&prime_len);
    if (!salt || !generator || prime_len == 0 || salt.size != static_cast<int>(kCclSaltSize)) {
        VORN_ERROR("Invalid params in init_msg ->" << init_msg);
        return refuse();
    }

    // The members may still hold the key pair and cipher of an earlier attempt. Both are dropped
    // first, so a refusal further down cannot leave an old cipher in use.
    if (dh != nullptr) DH_free(dh);
    dh = DH_new();
    cipher.reset();
    if (dh == nullptr) {
        VORN_ERROR("Couldn't create a DH object");
        return refuse();
    }
    BIGNUM* p = ccl_bn_from_hex(prime, prime_len);
    BIGNUM* g = ccl_bn_from_hex(generator.ptr, generator.size);
    // DH_set0_pqg takes over p and g only when it succeeds. On failure they are freed here, where
    // BN_free accepts null; after success dh owns them, and the checks below merely borrow them.
    if (p == nullptr || g == nullptr || DH_set0_pqg(dh, p, nullptr, g) != 1) {
        BN_free(p);
        BN_free(g);
        VORN_ERROR("Invalid DH parameters in init_msg ->" << init_msg);
        return refuse();
    }
    // Only these groups give an AES key length; a generator of 0 or 1 and a
    // public value outside 2..p-2 would make the secret guessable.
    int server_key_len = 0;
    const char* server_key = init_msg.get_key(&server_key_len);
    const CclBignum server_pub(ccl_bn_from_hex(server_key, server_key_len));
    if (!ccl_supported_prime(p)) {
        VORN_ERROR("DH prime of " << BN_num_bits(p)
                                  << " bits refused; 1024, 1536 or 2048 expected");
        return refuse();
    }
    if (BN_cmp(g, BN_value_one()) <= 0) {
        VORN_ERROR("DH generator refused; it must be above 1");
        return refuse();
    }
    if (!server_pub || !ccl_public_value_in_range(server_pub.get(), p)) {
        VORN_ERROR("DH server public key refused; it must lie in 2..p-2");
        return refuse();
    }

    const unsigned char* salt_bytes = reinterpret_cast<const unsigned char*>(salt.ptr);
    // The low four bits of the first salt byte choose where the vector starts: 0x37 gives offset
    // 7, so the copy begins at salt byte 7.
    std::memcpy(ivec, salt_bytes + (salt_bytes[0] & 0x0F), sizeof ivec);

    // The salt comes from an unauthenticated peer and is never credited as
    // entropy: the keys are drawn only from a pool that is seeded already.
    if (RAND_status() != 1) {
        VORN_ERROR("Seed PRNG failure; rand_bytes: " << hex_dump(salt_bytes, kCclSaltSize));
        return refuse();
    }

    const int dh_size = DH_size(dh);
    TmpBuffer<kCclLoginBufferSize> secret;
    secret.resize(static_cast<size_t>(dh_size));
    int secret_len = -1;
    // secret_len stays -1 when no key pair could be made, so both failures share the error path
    // below. DH_compute_key drops leading zero bytes, so the length can also fall below dh_size.
    if (DH_generate_key(dh) == 1) secret_len = DH_compute_key(secret.data(), server_pub.get(), dh);
    if (secret_len < 0) {
        const unsigned long e = ERR_get_error();
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        VORN_ERROR("Couldn't compute DH shared key e:" << e << " desc: " << text);
        return refuse();
    }
    // DH_size counts bytes: primes of 1024, 1536 and 2048 bits give 128, 192 and 256, hence keys
    // of 16, 24 and 32 bytes. A shorter secret would leave part of the key bytes unwritten.
    const int key_bytes = dh_size / 8;
    if (secret_len < key_bytes) {
        VORN_ERROR("Couldn't compute DH shared key e:0 desc: secret too short");
        return refuse();
    }
    // dh_size is passed unchanged because the size of the prime in bytes equals the key length in
    // bits: 128 for a 1024-bit prime.
    cipher.reset(new AES(dh_size, secret.data(), ivec));

    TmpBuffer<kCclLoginBufferSize> plain;
    const RT_ConnectionProtocol& entry = *current_connection;
    // The credential is "user-serial:password", or "user:password" without a serial, followed by a
    // zero byte and the time in seconds as four big-endian bytes.
    std::string who = entry.user;
    if (!entry.serial.empty()) who += "-" + entry.serial;
    who += ":" + entry.passwd;
    plain.append(who.data(), who.size());
    plain.append("", 1);
    const uint32_t now = static_cast<uint32_t>(ccl_now_sec());
    const unsigned char stamp[4] = {
        static_cast<unsigned char>(now >> 24), static_cast<unsigned char>(now >> 16),
        static_cast<unsigned char>(now >> 8), static_cast<unsigned char>(now)};
    plain.append(stamp, sizeof stamp);
    // Pads to whole blocks with bytes of the vector, always adding at least one: with 16-byte
    // blocks, 17 bytes get 15 more, and 16 bytes get a full block of 16.
    plain.append(ivec, AES::BLOCK_SIZE - plain.size() % AES::BLOCK_SIZE);

    TmpBuffer<kCclLoginBufferSize> token;
    // The ciphertext is as long as the padded text, so the token needs no extra room.
    token.resize(plain.size());
    cipher->encrypt(plain.data(), token.data(), plain.size());

    const BIGNUM* client_pub = nullptr;
    // The pointer is borrowed from dh and must not be freed; only the hex text made from it is
    // owned here.
    DH_get0_key(dh, &client_pub, nullptr);
    const CclOpensslText client_hex(BN_bn2hex(client_pub));
    if (!client_hex) {
        VORN_ERROR("Couldn't write the DH public key");
        return refuse();
    }
    // The client's public value goes along as the key, since the server needs it to compute the
    // same secret and decrypt the token.
    ccl_fill_login(login_req, 2, client_hex.get(), reinterpret_cast<const char*>(token.data()),
                   token.size());
    return 0;
}

}  // namespace vorn
