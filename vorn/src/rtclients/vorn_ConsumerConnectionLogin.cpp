// vorn_ConsumerConnectionLogin: the consumer connection's server list, its
// connection cycles and one login attempt: TCP connect, the server's init
// message, the login request (vorn_ConsumerConnectionAuth.cpp builds it) and
// the server's answer, all within one time limit.
//
// Owns: nothing beyond the members of ConsumerConnection it fills. Threads:
// the communication thread (cycles, attempts), the thread of a synchronous
// open (connect), the application's threads (server list, connected host),
// all under the connection lock, released while a cycle or an attempt waits.
// Must not: hold the connection lock across a wait, go on with a server
// entry that set_connection_info deleted, or write a password into a log
// line.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Control.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rtclients/internal/vorn_ConsumerConnection.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"
#include "vorn/sys/vorn_sys_time.h"

namespace vorn {

std::atomic<void (*)()> g_before_token_request_hook{nullptr};

namespace {

const char kCclAttachSocket[] = "&attach_socket&";
const int kCclSocketBufferSize = 65536;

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

// What a failed name lookup's code (sys_gethostbyname's mapping) means.
std::string ccl_lookup_error_text(int rc) {
    switch (rc) {
        case 2:
            return "host not found (2)";
        case 11:
            return "the name service did not answer in time, try again (11)";
        case 12:
            return "the name service failed (12)";
        case 61:
            return "the name has no address (61)";
        default:
            return sys_error_text(rc);
    }
}

}  // namespace

// ---- the server list -------------------------------------------------------

rt_errno ConsumerConnection::set_connection_info(const char* host, const char* usr,
                                                 const char* pass) {
    ScopedLock<ConsumerConnection> guard(*this);
    RT_ConnectionProtocol* entry = RT_ConnectionProtocol::create(host, usr, pass);
    if (entry == nullptr) return RT_E_INVAL;
    connection_protocols.clear();
    connection_protocols.emplace_back(entry);
    VORN_DEB(DEB_TRACE, "set_connection {" << entry->user << "}:{***}@" << entry->host);
    return RT_NO_ERROR;
}

rt_errno ConsumerConnection::set_connection_info(const char* uri) {
    if (uri == nullptr) return set_connection_info(nullptr, nullptr, nullptr);
    ScopedLock<ConsumerConnection> guard(*this);
    connection_protocols.clear();
    return static_cast<rt_errno>(parse_connection_info(uri));
}

int ConsumerConnection::parse_connection_info(const char* uri) {
    const std::string text = uri != nullptr ? uri : "";
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        const std::string item = text.substr(start, bar - start);
        const RT_ConnectionProtocol* first =
            connection_protocols.empty() ? nullptr : connection_protocols.front().get();
        RT_ConnectionProtocol* entry = RT_ConnectionProtocol::create(item.c_str(), first);
        if (entry == nullptr) return RT_E_INVAL;
        connection_protocols.emplace_back(entry);
        VORN_DEB(DEB_TRACE, "parse_connection_info {" << entry->user << "}:{***}@" << entry->host);
        if (bar == std::string::npos) return 0;
        start = bar + 1;
    }
}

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

const char* ConsumerConnection::get_connected_host() {
    ScopedLock<ConsumerConnection> guard(*this);
    if (!current_connection || current_connection->host.empty()) return nullptr;
    m_connected_host = current_connection->host;
    return m_connected_host.c_str();
}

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

bool ConsumerConnection::connect_loop(bool post_ctrl_msg,
                                      const std::shared_ptr<CommThreadLink>& link) {
    RT_Message result;
    ScopedLock<ConsumerConnection> guard(*this);
    long c = ccl_now_sec();
    while (!shutdown) {
        // A RECONNECT with a negative delay must not mean an endless wait.
        if (connect_retry_timer_curr < 0) connect_retry_timer_curr = connect_retry_timer_param;
        const sys_socket_t notify = thrd_comm_sock;
        const int wait_ms = connect_retry_timer_curr * 1000;
        // Also a call a dispatch owes, which wakes this wait.
        const bool due = take_notify_due();
        guard.unlock();
        if (due && !notify_from_thread(link)) return false;
        int ready = 0;
        sys_poll1(notify, SYS_POLL_READ, &ready, wait_ms);
        guard.lock();

        // Requests made while there is no connection are dropped.
        requests.clear();
        drain_notify_sock(thrd_comm_sock);
        const long now = ccl_now_sec();
        connect_retry_timer_curr -= static_cast<int>(std::max(0L, now - c));
        if (connect_retry_timer_curr > 0) {
            c = now;
            continue;
        }

        // connect leaves the message alone when the list has been emptied
        // meanwhile; the application still hears why.
        result.clear();
        result.set_key(rt_ctrl::DISCONNECTED);
        result.set_error(RT_E_INVAL, "no host name assigned");
        guard.unlock();
        const long before = ccl_now_sec();
        bool let_go = false;
        const int rc = connect(&result, link, &let_go);
        if (let_go) return false;
        guard.lock();
        connect_retry_timer_curr = connect_retry_timer_param;
        if (shutdown) break;
        if (rc != 0) {
            VORN_ERROR("RT: ServerConnect, connect failed e:" << rc);
            if (post_ctrl_msg) {
                post_control_msg_locked(new RT_Message(result));
                post_ctrl_msg = false;
            }
            c = before;
            continue;
        }
        post_control_msg_locked(new RT_Message(result));
        break;
    }
    return true;
}

int ConsumerConnection::connect(RT_Message* login_msg, const std::shared_ptr<CommThreadLink>& link,
                                bool* let_go) {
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
            set_current_connection(std::move(entries[i]));
        }
        bool gone = false;
        rc = attempt_connection(login_msg, link, &gone);
        if (gone) {
            if (let_go != nullptr) *let_go = true;
            return rc;
        }
        ScopedLock<ConsumerConnection> guard(*this);
        if (rc == 0) {
            login_msg->set(FIDS::USER_HOST, current_connection->host.c_str());
            return 0;
        }
        if (i + 1 == entries.size()) set_current_connection(nullptr);
    }
    return rc;
}

// ---- one attempt -----------------------------------------------------------

int ConsumerConnection::attempt_connection(RT_Message* login_msg,
                                           const std::shared_ptr<CommThreadLink>& link,
                                           bool* let_go) {
    ScopedLock<ConsumerConnection> guard(*this);
    login_msg->clear();
    login_msg->set_key(rt_ctrl::DISCONNECTED);
    login_msg->set_error(RT_E_SHUTDOWN, "Shutdown");
    if (shutdown) return RT_E_SHUTDOWN;

    const rt_errno zrc = z_strm.reset();
    if (zrc != RT_NO_ERROR) VORN_ERROR("inflateInit failed; e: " << zrc);

    RT_ConnectionProtocol& entry = *current_connection;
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
        // The cause on its own line first: the lines below carry only a number.
        VORN_ERROR("RT: cannot resolve " << entry.host << ": " << ccl_lookup_error_text(rc));
        VORN_ERROR("RT: connect() failed to resolve current connection for:" << entry.host
                                                                             << " e:" << rc);
        login_msg->set_error(static_cast<rt_errno>(rc), "gethostbyname() failure");
        disconnect();
        return rc;
    }
    const std::string address = ccl_address_text(entry.host, ip, port);

    sys_socket_t sock = SYS_INVALID_SOCKET;
    rc = sys_tcp_connect_async(&sock, ip, port, kCclSocketBufferSize, kCclSocketBufferSize,
                               SYS_CLOSE_ON_EXEC);
    if (rc != 0) {
        VORN_ERROR("RT: connecting to " << address << ": " << sys_error_text(rc));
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

    // On the communication thread a call a dispatch owes is made before each
    // wait of the attempt and before its token request, not once the attempt
    // ends. Called with the connection lock held (and the socket shown as -1);
    // returns with it released. No lock is held for the call: the dispatching
    // thread may hold vorn_global_lock_r and the consumer's mutex while it
    // writes the waking byte, and this thread takes neither. False: close let
    // the thread go during the call; it ends touching only its link and its
    // own socket.
    auto call_owed_unlocked = [&] {
        const bool due = link != nullptr && take_notify_due();
        guard.unlock();
        if (due && !notify_from_thread(link)) {
            sys_close_socket(sock);
            *let_go = true;
            return false;
        }
        return true;
    };

    // While the attempt waits the connection shows no socket (a close's
    // disconnect must not close the one it polls), and keeps it in
    // attempt_sock for a forked child to close its copy. Lock held.
    auto hide_socket = [&] {
        server_sock = SYS_INVALID_SOCKET;
        attempt_sock = sock;
    };
    auto show_socket = [&] {
        server_sock = sock;
        attempt_sock = SYS_INVALID_SOCKET;
    };

    sys_poll_sock_t socks[2];
    socks[0].sock = thrd_comm_sock;
    socks[0].events = SYS_POLL_READ;
    socks[1].sock = sock;
    socks[1].events = SYS_POLL_READ | SYS_POLL_PRI | SYS_POLL_WRITE;
    ConnectionState state = WAIT_TCP_CONNECT;
    int remaining = connect_wait_time_param;
    bool login_complete = false;
    bool request_built = false;
    login_in_output = false;
    RT_Message init_msg;
    RT_Message frame_msg;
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
        bool socket_ready = reading && frame_buffered();
        if (!socket_ready) {
            const long before = ccl_now_sec();
            hide_socket();
            // A call a dispatch owes wakes this wait and is made here.
            if (!call_owed_unlocked()) return RT_E_SHUTDOWN;
            socks[0].events_ready = 0;
            socks[1].events_ready = 0;
            int nready = 0;
            sys_poll(socks, 2, &nready, remaining * 1000);
            guard.lock();
            show_socket();
            if (shutdown) {
                disconnect();
                return RT_E_SHUTDOWN;
            }
            if (socks[0].events_ready != 0) drain_notify_sock(thrd_comm_sock);
            socket_ready = socks[1].events_ready != 0;
            remaining -= static_cast<int>(std::max(0L, ccl_now_sec() - before));
        }

        if (socket_ready) {
            switch (state) {
                case WAIT_TCP_CONNECT: {
                    int err = 0;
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
                        err = sys_write_socket(sock, "", 0, &written);
                    }
                    if (err != 0) {
                        VORN_ERROR("RT: connecting to " << address << ": " << sys_error_text(err));
                        VORN_ERROR("TCP Connection failed e:" << err);
                        return fail(err, "TCP Connection failed");
                    }
                    state = READ_INIT_MSG;
                    socks[1].events = SYS_POLL_READ;
                    break;
                }
                case READ_INIT_MSG: {
                    bool complete = false;
                    const int err = read_single_message(&init_msg, &complete);
                    if (err != 0) {
                        VORN_ERROR("RT: reading from " << address << ": " << sys_error_text(err));
                        VORN_ERROR("Reading init msg " << address << " e:" << err);
                        return fail(err, "Reading init message");
                    }
                    if (complete) {
                        state = SEND_LOGIN_REQ;
                        socks[1].events = SYS_POLL_WRITE;
                    }
                    break;
                }
                case SEND_LOGIN_REQ: {
                    int err = 0;
                    if (!request_built) {
                        if (remaining <= 0) break;  // the time is up: failed below
                        const long call_start = ccl_now_sec();
                        if (auto hook = g_before_token_request_hook.load(std::memory_order_acquire))
                            hook();
                        // A call owed until now is made before the request; one
                        // owed while it is under way (bounded by the attempt's
                        // time) is made once it ends, before the next wait.
                        hide_socket();
                        if (!call_owed_unlocked()) return RT_E_SHUTDOWN;
                        guard.lock();
                        show_socket();
                        if (shutdown) {
                            disconnect();
                            return RT_E_SHUTDOWN;
                        }
                        remaining -= static_cast<int>(std::max(0L, ccl_now_sec() - call_start));
                        if (remaining <= 0) break;
                        RT_RequestRep login_req;
                        // The token request counts against the attempt's time.
                        const long build_start = ccl_now_sec();
                        login_time_left = remaining;
                        int brc = build_login_request_tarn(init_msg, &login_req);
                        remaining -= static_cast<int>(std::max(0L, ccl_now_sec() - build_start));
                        if (shutdown) {
                            disconnect();
                            return RT_E_SHUTDOWN;
                        }
                        if (brc != 0) {
                            VORN_WARN("Error authenticating with Tarn: "
                                      << brc << ". Trying old auth scheme");
                            brc = build_login_request_dh(init_msg, &login_req);
                            if (brc != 0) return fail(brc, login_req.key.c_str());
                        }
                        request_built = true;
                        login_in_output = true;
                        err = write_request(login_req);
                    } else {
                        err = flush_socket();
                    }
                    if (err != 0) {
                        VORN_ERROR("RT: writing to " << address << ": " << sys_error_text(err));
                        VORN_ERROR("Writing login req " << address << " e:" << err);
                        return fail(err, "Writing login req");
                    }
                    if (write_buff.size() == 0 && sock_out_buff.size() == 0) {
                        login_in_output = false;
                        state = READ_LOGIN_MSG;
                        socks[1].events = SYS_POLL_READ;
                    }
                    break;
                }
                case READ_LOGIN_MSG: {
                    // Line control frames decode into the frame message too;
                    // only the answer replaces the result, so that a failure
                    // still reports "DISCONNECTED".
                    const int err = read_single_message(&frame_msg, &login_complete);
                    if (login_complete) *login_msg = frame_msg;
                    if (err != 0) {
                        VORN_ERROR("RT: reading from " << address << ": " << sys_error_text(err));
                        VORN_ERROR("Reading login msg " << address << " e:" << err);
                        return fail(err, "Reading login message");
                    }
                    break;
                }
            }
        }

        if (remaining <= 0) {
            VORN_ERROR("RT: connecting to " << address << " timed out after "
                                            << connect_wait_time_param << " s");
            VORN_ERROR("RT: connect() time out: " << address << " e:" << 110);
            return fail(110, "Connection Timed Out");
        }
    }
}

}  // namespace vorn
