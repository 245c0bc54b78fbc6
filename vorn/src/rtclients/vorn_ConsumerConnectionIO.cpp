// vorn_ConsumerConnectionIO: the consumer connection's bytes on the wire:
// request and control frames cut into plain chunks and written without
// blocking, chunks read and inflated into the frame stream, frames decoded
// into messages for the application, the line control messages (keepalive,
// reconnect, kill) and the one DISCONNECTED per lost connection.
//
// Threads: every operation runs with the connection lock held, on the
// communication thread or, during a synchronous open, on the caller's.
// Must not: hand out a frame behind a refused one, let the frame stream grow
// past the frame cap, or take a lock on the way to the KILL responder.
#include <sys/types.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/internal/vorn_RT_WireCodec.h"
#include "vorn/rt/vorn_RT_Control.h"
#include "vorn/rt/vorn_RT_Protocol.h"
#include "vorn/rtclients/internal/vorn_ConsumerConnection.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/text/vorn_HexDump.h"

namespace vorn {

namespace {

// One read per readable event takes up to 64 KiB: a busy server's stream is
// decoded in steps of a socket buffer rather than of a chunk, which costs a
// system call and a poll per 2 KiB otherwise. The lock is held for the
// decoding of one such step.
const unsigned kSockReadSize = 65536;
const size_t kFrameDumpMax = 1000;
// A frame body past this is refused: the connection never buffers more.
const size_t kConnFrameCap = 1048576;
const size_t kConnFillMark = kConnFrameCap + RT_FRAME_HEADER_SIZE;
// The most one write is asked to move.
const size_t kMaxWritePiece = size_t(1) << 30;

}  // namespace

// ---- writing ---------------------------------------------------------------

int ConsumerConnection::append_request_frame(const RT_RequestRep& req) {
    const rt_errno rc = rt_wire::append_frame(write_buff, RT_REQ_MSG, req);
    if (rc != RT_NO_ERROR) {
        VORN_ERROR("RT: Serializing req: " << static_cast<const void*>(&req));
        return rc;
    }
    return 0;
}

int ConsumerConnection::write_request(const RT_RequestRep& req) {
    const int rc = append_request_frame(req);
    return rc != 0 ? rc : write_socket();
}

int ConsumerConnection::write_control(const RT_Message& msg) {
    const rt_errno rc = rt_wire::append_frame(write_buff, RT_CTRL_MSG, msg);
    if (rc != RT_NO_ERROR) {
        VORN_ERROR("RT: Serializing msg: " << static_cast<const void*>(&msg));
        return rc;
    }
    return write_socket();
}

int ConsumerConnection::write_keepalive_request() {
    RT_Message ka;
    rt_ctrl_init(&ka, rt_ctrl::KA_REQ);
    std::string perm;
    if (current_connection)
        perm = current_connection->user + ":" + current_connection->host;
    else
        perm = ":";
    ka.set_permissions(perm.c_str(), static_cast<int>(perm.size()));
    return write_control(ka);
}

int ConsumerConnection::write_keepalive_response(const RT_Message& ka_req) {
    RT_Message reply;
    rt_ctrl_ka_resp(ka_req, &reply);
    return write_control(reply);
}

int ConsumerConnection::write_socket() {
    rt_wire::append_chunks(write_buff, sock_out_buff);
    return flush_socket();
}

int ConsumerConnection::flush_socket() {
    if (sock_out_buff.empty()) return 0;
    // send(): a vanished server must end as a dropped connection, not a
    // broken-pipe signal. The buffer goes out in pieces an int can count.
    const size_t total = sock_out_buff.size();
    size_t done = 0;
    int rc = 0;
    while (done < total && rc == 0) {
        const int piece = static_cast<int>(std::min<size_t>(total - done, kMaxWritePiece));
        int moved = 0;
        rc = sys_write_socket_complete(server_sock, sock_out_buff.data() + done, piece, &moved);
        done += static_cast<size_t>(moved);
        if (moved < piece) break;
    }
    if (rc != 0 && rc != 11) {
        VORN_ERROR("RT: Write to Server e:" << rc);
        return rc;
    }
    if (done != 0) {
        server_bytes_written += done;
        last_output_time = static_cast<long>(std::time(nullptr));
        if (login_in_output)
            VORN_DEB_SUBJ(DEB_SOCKET_OUT, std::to_string(server_sock),
                          "wrote: " << done << " data: (login request not shown) bytes left: "
                                    << sock_out_buff.size() - done);
        else
            VORN_DEB_SUBJ(DEB_SOCKET_OUT, std::to_string(server_sock),
                          "wrote: " << done << " data: " << hex_dump(sock_out_buff.data(), done)
                                    << " bytes left: " << sock_out_buff.size() - done);
        sock_out_buff.erase(done);
    }
    return 0;
}

int ConsumerConnection::write_all_requests() {
    std::list<RT_RequestRep*> batch;
    {
        ScopedLock<RequestQueue> guard(requests);
        batch.swap(requests.list);
    }
    if (batch.empty()) return 0;
    int framed = 0;
    while (!batch.empty()) {
        RT_RequestRep* req = batch.front();
        batch.pop_front();
        const int rc = append_request_frame(*req);
        delete req;
        if (rc != 0) {
            for (RT_RequestRep* r : batch) delete r;
            disconnect_on_error(rc, "Error deserialing requests");
            return -1;
        }
        ++framed;
    }
    if (disconnect_on_error(write_socket(), "Error during write")) return -1;
    return framed;
}

// ---- reading ---------------------------------------------------------------

int ConsumerConnection::read_socket() {
    unsigned char* room = sock_in_buff.reserve_write(kSockReadSize);
    int n = 0;
    const int rc = sys_read(server_sock, room, static_cast<int>(kSockReadSize), &n);
    if (rc != 0) return rc;
    sock_in_buff.commit_write(static_cast<size_t>(n));
    server_bytes_read += static_cast<uint64_t>(n);
    VORN_DEB_SUBJ(DEB_SOCKET_IN, std::to_string(server_sock),
                  "read: " << n << " data: "
                           << hex_dump(sock_in_buff.data(), sock_in_buff.size(), 0, kFrameDumpMax));
    return decode_chunks();
}

int ConsumerConnection::decode_chunks() {
    // Chunks wait in sock_in_buff once the frame stream holds a largest
    // frame: the walk takes frames out before more is decoded, so a read
    // never inflates to more than about twice the frame cap.
    const rt_wire::ChunkRules rules = {0, kConnFillMark + 1, kConnFillMark};
    const rt_wire::ChunkWalk walk =
        rt_wire::take_chunks(sock_in_buff.data(), sock_in_buff.size(), rules, &z_strm, read_buff);
    // After a failure the caller drops the connection, which empties it. A
    // piece zlib refused fails with zlib's own code.
    if (walk.error != RT_NO_ERROR)
        return z_strm.zlib_error() != Z_OK ? z_strm.zlib_error() : int(walk.error);
    sock_in_buff.erase(walk.used);
    return 0;
}

bool ConsumerConnection::frame_buffered() const {
    rt_wire::Frame f;
    return rt_wire::frame_header(read_buff.data(), read_buff.size(), &f) &&
           rt_wire::frame_whole(f, read_buff.size());
}

namespace {

// The frame at `at` in `buf` when it is whole (*whole), 0 when it is not,
// or a refusal of a frame whose body passes the cap.
int conn_next_frame(const DynBuffer& buf, size_t at, rt_wire::Frame* f, bool* whole) {
    *whole = false;
    if (!rt_wire::frame_header(buf.data() + at, buf.size() - at, f)) return 0;
    if (rt_wire::check_frame_cap(*f, kConnFrameCap) != RT_NO_ERROR) return RT_E_PROTOCOL;
    *whole = rt_wire::frame_whole(*f, buf.size() - at);
    return 0;
}

}  // namespace

int ConsumerConnection::read_buffered_frames() {
    size_t at = 0;
    int result = 0;
    // Messages of one walk are handed over together: one queue lock and at
    // most one notify byte per walk, in order with the control messages.
    std::list<RT_Message*> batch;
    size_t batched = 0;
    auto hand_over = [&] {
        if (batched == 0) return;
        push_messages_locked(batch, batched);
        batched = 0;
    };
    // Frames wait here while the application's queue is full or the server
    // leaves our output unread: the main loop then stops reading too.
    const size_t queued = messages.size();
    const size_t max_queued = std::max<size_t>(max_queued_messages.load(), 1);
    size_t room = max_queued > queued ? max_queued - queued : 0;
    bool held = false;
    for (;;) {
        if (room == 0 || unsent_bytes() > max_unsent_bytes.load()) {
            held = true;
            break;
        }
        rt_wire::Frame frame;
        bool whole = false;
        result = conn_next_frame(read_buff, at, &frame, &whole);
        if (result != 0 || !whole) break;
        const unsigned char type = frame.type;
        const unsigned char* body = frame.body;
        const unsigned len = frame.body_len;
        if (type == RT_RESP_MSG || type == RT_CTRL_MSG) {
            // Decoded into a spare message; a refused body or a line control
            // message leaves it spare, its old content overwritten by the
            // next body. Messages handed back are decoded into first (one
            // lock of their stock each time the spares run out); a new one
            // is allocated only when the stock is empty too.
            if (spare_messages.empty()) recycled.pop_all(spare_messages);
            if (spare_messages.empty()) spare_messages.push_back(new RT_Message);
            RT_Message* msg = spare_messages.front();
            const rt_errno drc = msg->deserialize(body, len);
            if (drc != RT_NO_ERROR) {
                VORN_ERROR("RT: Msg Deserialization e:" << drc << " Sz: " << len << " Msg->"
                                                        << hex_dump(body, len, 0, kFrameDumpMax));
                result = RT_E_PROTOCOL;
                break;
            }
            if (type == RT_RESP_MSG) {
                batch.splice(batch.end(), spare_messages, spare_messages.begin());
                batched += READ_CACHE_SIZE;
                --room;
            } else {
                hand_over();
                // The handler may write (a KA_RESP); `body` stays valid because
                // only the output buffers change.
                const int hrc = handle_line_ctrl_msg(*msg);
                if (hrc != 0) {
                    VORN_ERROR("RT: Handle Line Ctrl Msg e:"
                               << hrc << " Sz: " << len << " Msg->"
                               << hex_dump(body, len, 0, kFrameDumpMax));
                    result = hrc;
                    break;
                }
            }
        } else {
            VORN_WARN("RT: Bad Protocol; Dropping Msg. mtype: " << char(type));
            VORN_DEB(DEB_MSG_IN, "Bad Msg->" << hex_dump(body, len, 0, kFrameDumpMax));
        }
        at += frame.size();
    }
    hand_over();
    // After a failure the caller drops the connection, which empties it.
    if (result != 0) return result;
    read_buff.erase(at);
    // Chunks held back while the frame stream was full are decoded now.
    if (!held && at != 0 && sock_in_buff.size() >= RT_CHUNK_HEADER_SIZE) {
        const size_t before = read_buff.size();
        const size_t pending = sock_in_buff.size();
        result = decode_chunks();
        if (result != 0) return result;
        if (read_buff.size() != before || sock_in_buff.size() != pending)
            return read_buffered_frames();
    }
    return 0;
}

int ConsumerConnection::read_messages() {
    const int rc = read_socket();
    if (rc == 11 || rc == 4) {
        VORN_ERROR("TODO: REMOVE RECEIVED UNEXPECTED ERR:" << rc);
        return 0;
    }
    if (rc != 0) {
        VORN_ERROR("RT: Read Server e:" << rc);
        return rc;
    }
    return read_buffered_frames();
}

int ConsumerConnection::read_single_message(RT_Message* msg, bool* complete) {
    *complete = false;
    // A whole frame already buffered is examined without a read, which would
    // find nothing new before the server has heard from us.
    if (!frame_buffered()) {
        const int rc = read_socket();
        if (rc == 11 || rc == 4) {
            VORN_ERROR("TODO: REMOVE RECEIVED UNEXPECTED ERR:" << rc);
            return 0;
        }
        if (rc != 0) {
            VORN_ERROR("RT: Read Server e:" << rc);
            return rc;
        }
    }
    // Line control frames are handled in turn until the first 'R' frame; the
    // frames behind it wait for the next call.
    for (;;) {
        rt_wire::Frame frame;
        bool whole = false;
        const int frc = conn_next_frame(read_buff, 0, &frame, &whole);
        if (frc != 0) return frc;
        if (!whole) return 0;
        const unsigned char type = frame.type;
        const unsigned char* body = frame.body;
        const unsigned len = frame.body_len;
        if (type != RT_RESP_MSG && type != RT_CTRL_MSG) return rt_wire::refuse_frame_type(type);
        const rt_errno drc = msg->deserialize(body, len);
        if (drc != RT_NO_ERROR) {
            VORN_ERROR("RT: Msg Deserialization e:" << drc << " Sz: " << len << " Msg->"
                                                    << hex_dump(body, len, 0, kFrameDumpMax));
            return RT_E_PROTOCOL;
        }
        if (type == RT_RESP_MSG) {
            read_buff.erase(frame.size());
            *complete = true;
            return 0;
        }
        const int hrc = handle_line_ctrl_msg(*msg);
        if (hrc != 0) {
            VORN_ERROR("RT: Handle Line Ctrl Msg e:" << hrc << " Sz: " << len << " Msg->"
                                                     << hex_dump(body, len, 0, kFrameDumpMax));
            return hrc;
        }
        read_buff.erase(frame.size());
    }
}

// ---- line control ----------------------------------------------------------

int ConsumerConnection::handle_line_ctrl_msg(const RT_Message& msg) {
    static const char* const kWords[] = {rt_ctrl::KA_REQ, rt_ctrl::KA_RESP, rt_ctrl::RECONNECT,
                                         rt_ctrl::KILL};
    switch (rt_ctrl_find(msg, kWords, 4)) {
        case 0: {
            VORN_DEB(DEB_TRACE, "Received a Keepalive request:" << msg);
            // The main loop's walk stops before this; a login does not.
            if (unsent_bytes() > max_unsent_bytes.load()) {
                VORN_ERROR("RT: server not reading: " << unsent_bytes() << " bytes unsent");
                return 110;
            }
            const int rc = write_keepalive_response(msg);
            if (rc != 0) VORN_ERROR("CC: Writing keepalive response; err:" << rc);
            return rc;
        }
        case 1:
            VORN_DEB(DEB_TRACE, "Received a Keepalive response:" << msg);
            return 0;
        case 2: {
            VORN_INFO("Received a Reconnect request");
            VORN_DEB(DEB_TRACE, "Received a Reconnect request:" << msg);
            post_control_msg_locked(make_control_msg(rt_ctrl::RECONNECTING, RT_NO_ERROR, ""));
            const int delay = static_cast<int>(msg.get_error());
            // A negative delay would leave the next cycle waiting for good.
            connect_retry_timer_curr = delay < 0 ? connect_retry_timer_param : delay;
            return RT_E_NO_CONN;
        }
        case 3:
            rt_ctrl_kill(msg);
        default: {
            int len = 0;
            const char* key = msg.get_key(&len);
            VORN_WARN("Unknown control message type: " << std::string(key, size_t(len))
                                                       << "; Ignoring.");
            return 0;
        }
    }
}

// ---- poll results and drops ------------------------------------------------

bool ConsumerConnection::error_processing_ready_events(int nready, sys_poll_sock_t* poll_socks,
                                                       long the_current_time, bool write_flag,
                                                       long* last_read_time) {
    if (nready == 0) return false;
    if (poll_socks[0].events_ready != 0) drain_notify_sock(thrd_comm_sock);
    if ((poll_socks[1].events_ready & SYS_POLL_READ) != 0) {
        if (disconnect_on_error(read_messages(), "Error during read")) return true;
        *last_read_time = the_current_time;
    }
    if (write_flag && (poll_socks[1].events_ready & SYS_POLL_WRITE) != 0)
        return disconnect_on_error(flush_socket(), "Error during write");
    return false;
}

bool ConsumerConnection::disconnect_on_error(int err, const char* error_msg) {
    if (err == 0) return false;
    disconnect();
    post_control_msg_locked(
        make_control_msg(rt_ctrl::DISCONNECTED, static_cast<rt_errno>(err), error_msg));
    return true;
}

}  // namespace vorn
