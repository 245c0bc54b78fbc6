// vorn_RT_Publisher: the first-generation publisher's router connection,
// service announcement and output, and the input path up to reassembled
// frame bytes: connect with LOGIN, listen (SERVICE_ENABLE/SERVICE_DISABLE and
// PATH_COST), service_disconnect, disconnect, framing and plain chunks, the
// non-blocking socket writes and reads, and the line control messages.
//
// Threads: the application's; every operation runs under vorn_global_lock_r
// (recursive, shared with the framework's other users of that mutex). connect
// releases it around the name lookup and the TCP connect (blocking unless a
// time limit is set).
// Must not: start a thread or a timer, reconnect by itself, or let output of
// one connection (a half-written chunk) reach the next.
#include "vorn/rtclients/vorn_RT_Publisher.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "vorn/config/vorn_ConfigFile.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/internal/vorn_RT_WireCodec.h"
#include "vorn/rt/vorn_RT_Control.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rtclients/internal/vorn_RT_RouterBacklog.h"
#include "vorn/rtclients/vorn_RT_PublisherImpl.h"
#include "vorn/service/vorn_Service.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/sys/vorn_sys_tcp.h"
#include "vorn/text/vorn_HexDump.h"

namespace vorn {

namespace {

const size_t kPublisherBufferSize = 512;
const int kPublisherSocketBufferSize = 65536;
const int kPublisherReadSize = 2000;
// Any of the five top bits of a chunk header: compressed, or the four above.
const unsigned kPublisherRefusedChunkBits = 0xF800;

}  // namespace

// ---- RT_PublisherImpl: state -----------------------------------------------

RT_PublisherImpl::RT_PublisherImpl(RT_Publisher* owner_)
    : Lockable(&vorn_global_lock_r, false),
      owner(owner_),
      sock(SYS_INVALID_SOCKET),
      type(RT_Publisher::UNKNOWN),
      pending_req(0),
      max_pend_req(0),
      read_buff(kPublisherBufferSize),
      sock_in_buff(kPublisherBufferSize),
      base_cost(0),
      connect_wait_ms(RT_Publisher::DEFAULT_CONNECT_WAIT_MS),
      backlog(new RouterBacklog),
      update_frame(kPublisherBufferSize) {}

RT_PublisherImpl::~RT_PublisherImpl() {
    if (sock != SYS_INVALID_SOCKET) sys_close_socket(sock);
    sock = SYS_INVALID_SOCKET;
}

rt_errno RT_PublisherImpl::service_message(RT_Message* msg, const char* word) const {
    return rt_ctrl_service(msg, word, service_name.c_str(), static_cast<char>(type));
}

void RT_PublisherImpl::drop_output() {
    out.m_write_buff.clear();
    out.m_sock_out_buff.clear();
    gathered_unwritten = false;
}

void RT_PublisherImpl::drop_connection() {
    sys_close_socket(sock);
    sock = SYS_INVALID_SOCKET;
    read_buff.clear();
    sock_in_buff.clear();
    drop_output();
    wl.clear();
}

// ---- connection ------------------------------------------------------------

int RT_PublisherImpl::connect() {
    if (sock != SYS_INVALID_SOCKET) return 0;
    // Whatever was queued for an earlier connection never precedes LOGIN.
    drop_output();

    // The lookup and the connect run without the global lock (unless the
    // caller holds it itself), so they never stall its other users. A sender
    // meanwhile finds no socket and is refused (9) at once, never waiting.
    // LOGIN names the service given with this address: a change of either
    // meanwhile is for the next connect. A disconnect meanwhile wins, as it
    // would had it waited for this connect.
    const std::string text = connection_string;
    const std::string name = service_name;
    const RT_Publisher::Type login_type = type;
    const unsigned disconnects_before = disconnects;
    const int wait_ms = connect_wait_ms;  // 0 or less: a blocking connect
    unlock();
    unsigned int ip = 0;
    unsigned short port = 0;
    const int parse_rc = sys_parse_ip_port(text.c_str(), &ip, &port, RT_DEFAULT_PUBLISH_PORT);
    sys_socket_t s = SYS_INVALID_SOCKET;
    const int connect_rc =
        parse_rc == 0 ? sys_tcp_connect(&s, ip, port, wait_ms, 0, 0, SYS_CLOSE_ON_EXEC) : 0;
    lock();

    if (parse_rc != 0) {
        VORN_ERROR("get ip and port for " << text << " e:" << parse_rc);
        return parse_rc;
    }
    if (connect_rc != 0) {
        VORN_ERROR("connect " << text << "[" << sys_ip_port_to_string(ip, port)
                              << "] e:" << connect_rc);
        return connect_rc;
    }
    if (disconnects != disconnects_before || sock != SYS_INVALID_SOCKET) {
        // Disconnected meanwhile (this connect then counts as done and
        // undone), or another thread connected meanwhile: keep its connection
        // and its output.
        sys_close_socket(s);
        return 0;
    }
    // The senders refused while the lock was released must not see their
    // frames go out on this connection.
    drop_output();
    sock = s;

    int rc = sys_so_set_blocking(sock, false);
    if (rc != 0) {
        VORN_ERROR("RT: connect() failed to set socket to non-blocking e:" << rc);
        sys_close_socket(sock);
        sock = SYS_INVALID_SOCKET;
        return rc;
    }
    rc = sys_so_set_send_size(sock, kPublisherSocketBufferSize);
    if (rc != 0) VORN_WARN("RT: connect() failed to set sockopt send buff size e:" << rc);
    rc = sys_so_set_recv_size(sock, kPublisherSocketBufferSize);
    if (rc != 0) VORN_WARN("RT: connect() failed to set sockopt recv buff size e:" << rc);

    RT_Message login;
    bool complete = false;
    rc = rt_ctrl_service(&login, rt_ctrl::LOGIN, name.c_str(), static_cast<char>(login_type));
    if (rc == 0)
        rc = send_now(login, &complete);
    else
        complete = !write_pending();
    if (rc == 0 && complete) return 0;
    const int result = rc != 0 ? rc : -1;
    VORN_ERROR("RT: connect() failed to send login packet e:" << result << " complete: "
                                                              << (complete ? 1 : 0));
    sys_close_socket(sock);
    sock = SYS_INVALID_SOCKET;
    // The rest of LOGIN (a piece of a chunk) must not reach a later connection.
    drop_output();
    return result;
}

int RT_PublisherImpl::listen(int max_pend, bool* complete) {
    RT_Message msg;
    int rc =
        service_message(&msg, max_pend != 0 ? rt_ctrl::SERVICE_ENABLE : rt_ctrl::SERVICE_DISABLE);
    if (rc != 0) return not_queued(rc, complete);
    max_pend_req = max_pend;
    char text[16];
    std::snprintf(text, sizeof text, "%i", max_pend);
    msg.append(FIDS::SERVICE_MAX_REQ, text);
    rc = send_message(msg, complete);
    if (rc != 0) return rc;

    if (Service* svc = Service::get_default()) {
        int cost = 0;
        svc->get_config().get("Publisher::BASE_COST", &cost);
        base_cost = static_cast<uint32_t>(cost);
    }
    if (max_pend == 0 || base_cost == 0) return 0;
    rt_ctrl_init(&msg, rt_ctrl::PATH_COST);
    const std::string cost = service_name + " " + std::to_string(base_cost);
    rc = msg.append(FIDS::DEFAULT_SERVICE, cost.data(), static_cast<int>(cost.size()));
    if (rc != 0) return not_queued(rc, complete);
    return send_message(msg, complete);
}

int RT_PublisherImpl::service_disconnect(bool* complete) {
    RT_Message msg;
    const int rc = service_message(&msg, rt_ctrl::SERVICE_DISCONNECT);
    if (rc != 0) return not_queued(rc, complete);
    wl.clear();
    return send_message(msg, complete);
}

int RT_PublisherImpl::disconnect() {
    ++disconnects;
    if (sock == SYS_INVALID_SOCKET) return 0;
    // A LOGOUT that cannot be built is not sent; the connection closes all
    // the same.
    RT_Message msg;
    bool complete = false;
    int rc = service_message(&msg, rt_ctrl::LOGOUT);
    if (rc == 0)
        rc = send_now(msg, &complete);
    else
        complete = !write_pending();
    if (rc != 0 || !complete)
        VORN_ERROR("sending logout message e:" << rc << " complete: " << (complete ? 1 : 0));
    drop_connection();
    return 0;
}

// ---- output ----------------------------------------------------------------

int RT_PublisherImpl::not_queued(int rc, bool* complete) const {
    *complete = out.pending() == 0;
    return rc;
}

int RT_PublisherImpl::send_message(const RT_Message& msg, bool* complete) {
    return queue_frame(msg, false, complete);
}

int RT_PublisherImpl::send_control(const RT_Message& msg, bool* complete) {
    return queue_frame(msg, true, complete);
}

int RT_PublisherImpl::send_now(const RT_Message& msg, bool* complete) {
    const int depth = gather_depth;
    gather_depth = 0;
    const int rc = send_message(msg, complete);
    gather_depth = depth;
    return rc;
}

int RT_PublisherImpl::queue_frame(const RT_Message& msg, bool is_ctrl, bool* complete,
                                  const DynBuffer* framed) {
    const size_t frame = RouterBacklog::chunked_size(
        framed != nullptr ? framed->size() : msg.size() + RT_FRAME_HEADER_SIZE);
    if (gathered_unwritten && !backlog->fits(out.pending(), frame)) {
        // Written one by one, the gathered frames would have left already.
        const int rc = flush_socket(complete);
        if (rc != 0) return rc;
    }
    if (!backlog->admit(out.pending(), frame)) return not_queued(RT_E_LIMIT, complete);
    if (framed == nullptr) {
        // A message with a text its setter refused cannot be framed.
        const rt_errno rc = out.send_message(msg, is_ctrl);
        if (rc != RT_NO_ERROR) return not_queued(rc, complete);
    } else {
        // The body begins with the tag.
        unsigned char* copy = out.m_write_buff.reserve_write(framed->size());
        std::memcpy(copy, framed->data(), framed->size());
        detail::store_be<4>(copy + RT_FRAME_HEADER_SIZE, uint32_t(msg.get_tag()));
        out.m_write_buff.commit_write(framed->size());
        rt_wire::append_chunks(out.m_write_buff, out.m_sock_out_buff);
    }
    if (gather_depth == 0) return flush(complete);
    gathered_unwritten = true;
    *complete = false;
    return 0;
}

int RT_PublisherImpl::Gather::end(int rc, bool* complete) {
    RT_PublisherImpl* const impl = m_impl;
    m_impl = nullptr;
    if (--impl->gather_depth == 0 && impl->gathered_unwritten) {
        const int written = impl->flush_socket(complete);
        if (rc == 0) rc = written;
    }
    *complete = !impl->write_pending();
    return rc;
}

int RT_PublisherImpl::flush(bool* complete) {
    // The writer cuts every frame into chunks as it queues it.
    return flush_socket(complete);
}

int RT_PublisherImpl::flush_socket(bool* complete) {
    DynBuffer& buf = out.m_sock_out_buff;
    if (buf.empty()) {
        *complete = true;
        return 0;
    }
    gathered_unwritten = false;
    int written = 0;
    const int rc =
        sys_write_socket_complete(sock, buf.data(), static_cast<int>(buf.size()), &written);
    if (rc != 0 && rc != SYS_ERROR_EWOULDBLOCK) {
        VORN_ERROR("RT: Write to MR e:" << rc);
        *complete = buf.empty();
        return rc;
    }
    if (debug_on(DEB_SOCKET_OUT)) {
        const std::string subject = std::to_string(sock);
        if (Logger::is_debug(DEB_SOCKET_OUT, subject))
            VORN_LOG_STMT_P(VORN_LOG_DEBUG, Logger::to_string(DEB_SOCKET_OUT, subject),
                            "wrote: " << written
                                      << " data: " << hex_dump(buf.data(), size_t(written))
                                      << " bytes left: " << (buf.size() - size_t(written)));
    }
    buf.erase(static_cast<size_t>(written));
    backlog->update(buf.size());
    *complete = buf.empty();
    return 0;
}

// ---- input -----------------------------------------------------------------

int RT_PublisherImpl::read_socket() {
    if (sock == SYS_INVALID_SOCKET) return RT_E_NO_CONN;
    // A refused chunk header stays at the front of the input: nothing behind
    // it can be read, so every call fails the same way, without reading
    // more, until disconnect empties the buffers.
    if (sock_in_buff.size() >= RT_CHUNK_HEADER_SIZE &&
        (detail::load_be<2>(sock_in_buff.data()) & kPublisherRefusedChunkBits) != 0)
        return RT_E_PROTOCOL;
    unsigned char* dest = sock_in_buff.reserve_write(kPublisherReadSize);
    int n = 0;
    const int rc = sys_read(sock, dest, kPublisherReadSize, &n);
    if (rc != 0) return rc;
    sock_in_buff.commit_write(static_cast<size_t>(n));
    if (debug_on(DEB_SOCKET_IN)) {
        const std::string subject = std::to_string(sock);
        if (Logger::is_debug(DEB_SOCKET_IN, subject))
            VORN_LOG_STMT_P(VORN_LOG_DEBUG, Logger::to_string(DEB_SOCKET_IN, subject),
                            "read: " << n << " data: " << hex_dump(dest, size_t(n)));
    }
    if (debug_on(DEB_INIT))
        VORN_LOG_STMT_P(VORN_LOG_DEBUG, Logger::to_string(DEB_INIT, std::string()),
                        "DynBuff cap:" << read_buff.capacity() << " sz:" << read_buff.size()
                                       << hex_dump(read_buff.data(), read_buff.size()));

    // Plain chunks only: a compressed piece or a set top bit is refused.
    const rt_wire::ChunkRules rules = {kPublisherRefusedChunkBits, SIZE_MAX, 0};
    const rt_wire::ChunkWalk walk =
        rt_wire::take_chunks(sock_in_buff.data(), sock_in_buff.size(), rules, nullptr, read_buff);
    sock_in_buff.erase(walk.used);
    return walk.error != RT_NO_ERROR ? RT_E_PROTOCOL : 0;
}

int RT_PublisherImpl::handle_line_ctrl_msg(const RT_Message& msg, bool* complete) {
    static const char* const kWords[] = {rt_ctrl::KA_REQ, rt_ctrl::KA_RESP, rt_ctrl::KILL};
    switch (rt_ctrl_find(msg, kWords, 3)) {
        case 0:
            if (debug_on(DEB_TRACE))
                VORN_LOG_STMT_P(VORN_LOG_DEBUG, Logger::to_string(DEB_TRACE, std::string()),
                                "Received a Keepalive request from mr; msg:" << msg);
            return write_keepalive_response(msg, complete);
        case 1:
            if (debug_on(DEB_TRACE))
                VORN_LOG_STMT_P(VORN_LOG_DEBUG, Logger::to_string(DEB_TRACE, std::string()),
                                "Received a Keepalive response from mr; msg:" << msg);
            return 0;
        case 2: {
            // Frames still gathered leave before the process ends.
            bool written = false;
            if (gathered_unwritten) flush_socket(&written);
            rt_ctrl_kill(msg);
        }
        default: {
            int len = 0;
            const char* key = msg.get_key(&len);
            VORN_ERROR("Unknown control message type: " << std::string(key, size_t(len))
                                                        << "; Ignoring.");
            return 0;
        }
    }
}

int RT_PublisherImpl::write_keepalive_response(const RT_Message& ka_req, bool* complete) {
    RT_Message reply;
    rt_ctrl_ka_resp(ka_req, &reply);
    const int rc = send_control(reply, complete);
    if (rc != 0) VORN_ERROR("RT_Pub: Writing keepalive response; err:" << rc);
    return rc;
}

// ---- RT_Publisher: connection and output -----------------------------------

namespace {

typedef ScopedLock<pthread_mutex_t> PublisherGuard;

}  // namespace

RT_Publisher::RT_Publisher() {
    PublisherGuard g(vorn_global_lock_r);
    impl = new RT_PublisherImpl(this);
}

RT_Publisher::~RT_Publisher() {
    PublisherGuard g(vorn_global_lock_r);
    delete impl;
    impl = nullptr;
}

void RT_Publisher::on_cancel(const RT_Request&) {}

int RT_Publisher::set_connection_info(const char* connection, const char* service, Type type) {
    PublisherGuard g(vorn_global_lock_r);
    impl->connection_string = connection;
    impl->service_name = service;
    impl->type = type;
    return 0;
}

void RT_Publisher::set_base_cost(unsigned int cost) { impl->base_cost = cost; }

void RT_Publisher::set_connect_wait_ms(int ms) { impl->connect_wait_ms = ms; }

void RT_Publisher::set_max_unsent_output(size_t bytes) {
    PublisherGuard g(vorn_global_lock_r);
    impl->backlog->set_max_unsent(bytes);
}

int RT_Publisher::connect() {
    PublisherGuard g(vorn_global_lock_r);
    return impl->connect();
}

int RT_Publisher::listen(int max_pend, bool* complete) {
    PublisherGuard g(vorn_global_lock_r);
    return impl->listen(max_pend, complete);
}

int RT_Publisher::service_disconnect(bool* complete) {
    PublisherGuard g(vorn_global_lock_r);
    return impl->service_disconnect(complete);
}

int RT_Publisher::disconnect() {
    PublisherGuard g(vorn_global_lock_r);
    return impl->disconnect();
}

int RT_Publisher::getFD(sys_socket_t* sock, bool* write_pending) {
    PublisherGuard g(vorn_global_lock_r);
    *sock = impl->sock;
    *write_pending = impl->write_pending();
    return impl->sock == SYS_INVALID_SOCKET ? RT_E_NO_CONN : 0;
}

bool RT_Publisher::is_connected() {
    PublisherGuard g(vorn_global_lock_r);
    return impl->sock != SYS_INVALID_SOCKET;
}

int RT_Publisher::flush(bool* complete) {
    PublisherGuard g(vorn_global_lock_r);
    return impl->flush(complete);
}

rt_errno RT_Publisher::lock() {
    impl->lock();
    return RT_NO_ERROR;
}

rt_errno RT_Publisher::unlock() {
    impl->unlock();
    return RT_NO_ERROR;
}

}  // namespace vorn
