// vorn_RT_PublisherImpl: the state and the operations behind
// vorn::RT_Publisher: the router socket, the four stream buffers (bytes read,
// frames reassembled from chunks, frames queued, chunks waiting for the
// socket), the watch list and the counters of pending requests. Installed
// for code that reaches it through RT_Publisher::impl (process_cancel,
// get_key); its members are the publisher's own state, changed only under
// the publisher lock.
//
// Output: each message is framed ('R', or 'C' for the keepalive answer), cut
// into plain chunks of at most 2047 bytes and written at once, also when a
// handler sends it inside dispatch_requests; only the frames of one update
// to its watchers are gathered first and written together, so the socket
// takes them in as few writes as it can. What the socket does not take
// stays queued, in order, for the next send or flush.
// Input: one read of at most 2000 bytes per call; chunks with any of their
// five top header bits set (compressed included) are refused with
// RT_E_PROTOCOL; the refused header stays at the front, so every later read
// fails the same way (reading nothing more) until disconnect; whole frames
// are decoded in place and removed together.
//
// Threads: none. Every operation runs under vorn_global_lock_r, the lock of
// this Lockable (its own mutex is never used), taken by the public class.
// Must not: hold the lock across the name lookup and the TCP connect when
// the caller does not hold it itself, or let bytes of one connection reach
// the next one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Protocol.h"
#include "vorn/rtclients/vorn_RT_KeyWatchList.h"
#include "vorn/rtclients/vorn_RT_Publisher.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_socket.h"
#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {

class RT_Message;
class RT_Request;
class RouterBacklog;  // rtclients/internal/vorn_RT_RouterBacklog.h

class RT_PublisherImpl : public Lockable {
public:
    // `owner` receives handle_request and on_cancel; not owned.
    explicit RT_PublisherImpl(RT_Publisher* owner);
    // Closes an open socket (no LOGOUT).
    ~RT_PublisherImpl();

    // Router connection and service announcement.
    int connect();
    int listen(int max_pend, bool* complete);
    int service_disconnect(bool* complete);
    int disconnect();

    // Output. send_message frames an 'R', send_control a 'C'; both flush.
    int send_message(const RT_Message& msg, bool* complete);
    int send_control(const RT_Message& msg, bool* complete);
    // send_message written at once (with whatever was gathered before it):
    // LOGIN and LOGOUT, which decide about the connection, even in a pass.
    int send_now(const RT_Message& msg, bool* complete);
    // Cuts queued frames into chunks (done per message) and writes them.
    int flush(bool* complete);
    // Writes queued chunks until the socket would block.
    int flush_socket(bool* complete);
    // Frames queued within its life are gathered; end() writes them once
    // the outermost gathering ends (`rc` is the result so far, which a write
    // error replaces only when 0). Left by an exception, it only stops
    // gathering: the frames go with the next write.
    class Gather {
    public:
        explicit Gather(RT_PublisherImpl* impl) : m_impl(impl) { ++m_impl->gather_depth; }
        ~Gather() {
            if (m_impl != nullptr) --m_impl->gather_depth;
        }
        Gather(const Gather&) = delete;
        Gather& operator=(const Gather&) = delete;
        int end(int rc, bool* complete);

    private:
        RT_PublisherImpl* m_impl;
    };
    bool write_pending() const { return !out.m_sock_out_buff.empty(); }

    // Input.
    int read_socket();
    // One pass: a read, then every whole frame; each answer is written as
    // it is sent.
    int dispatch_requests(bool* complete);
    int handle_line_ctrl_msg(const RT_Message& msg, bool* complete);
    int write_keepalive_response(const RT_Message& ka_req, bool* complete);

    // Requests, replies, updates, cancels.
    int send_reply(const RT_Request& req, const RT_Message& msg, bool* complete);
    int send_update(const RT_Message& msg, bool* complete, bool* on_watch);
    int reply_cancel(const char* key, int len, int tag, bool* complete);
    int process_cancel(int tag, bool* complete);
    std::string get_key(int tag) const { return wl.get_key(tag); }

    // Whether a DEBUG line of `category` would be written.
    static bool debug_on(DebugCategory category) {
        return Logger::is_debug() && Logger::is_debug(category) &&
               Logger::pass_minimum_log_setting_p(VORN_LOG_DEBUG);
    }

    RT_Publisher* owner;
    sys_socket_t sock;
    RT_Publisher::Type type;
    std::string service_name;
    std::string connection_string;
    int pending_req;
    int max_pend_req;
    DynBuffer read_buff;     // frame-stream bytes reassembled from chunks
    DynBuffer sock_in_buff;  // bytes read, not yet taken apart into chunks
    // Frames queued (out.m_write_buff) and chunks waiting for the socket
    // (out.m_sock_out_buff): the framing and chunking every writer shares.
    MsgWriter out;
    RT_KeyWatchList wl;
    uint32_t base_cost;
    int connect_wait_ms;
    // Bound on the chunks the socket has not taken; owned (its class is
    // internal, so the installed header only names it).
    std::unique_ptr<RouterBacklog> backlog;
    // While above 0, frames are queued and not written: the Gather that
    // raised it writes them together when it ends.
    int gather_depth = 0;
    // Frames were gathered since the last write (or its failure).
    bool gathered_unwritten = false;
    // An update's frame, made once and copied for each watcher.
    DynBuffer update_frame;

private:
    // dispatch_requests calls running on this publisher (a handler may call
    // it again): a nested one only reads, the outer pass decodes.
    int dispatch_depth = 0;
    // disconnect() calls so far: a connect that finds it changed after its
    // unlocked window leaves the publisher disconnected.
    unsigned disconnects = 0;

    // One decoded request frame: admission, or a cancel.
    int handle_request_frame(RT_Request& req, bool* complete);
    int admit(const RT_Request& req, bool* complete);
    int cancel(RT_Request& req, bool* complete);
    // The refusal: the tag, the key, RT_E_EXISTS "watchlist
    // (duplicate/noresource)"; then the tag is forgotten.
    int refuse(int tag, const std::string& key, bool* complete);
    // Empties the queued frames and chunks.
    void drop_output();
    // Closes the socket and empties all four buffers and the watch list.
    void drop_connection();
    // Frames the message ('C' or 'R') unless the bound refuses it
    // (RT_E_LIMIT), then flushes, unless frames are being gathered. With
    // `framed`, the message's 'R' frame made once already, that frame is
    // copied under the message's tag instead of serialising it again. While
    // gathering, a frame that would not fit beside the gathered ones first
    // has them written, so the bound refuses nothing that writing each frame
    // at once would have let through.
    int queue_frame(const RT_Message& msg, bool is_ctrl, bool* complete,
                    const DynBuffer* framed = nullptr);
    // A service control message with SERVICE_NAME and SERVICE_TYPE;
    // RT_E_LIMIT when the name is too long for its field (not to be sent).
    rt_errno service_message(RT_Message* msg, const char* word) const;
    // A message refused before anything was queued: `rc`, with `complete`
    // telling whether earlier output is all written.
    int not_queued(int rc, bool* complete) const;
};

}  // namespace vorn
