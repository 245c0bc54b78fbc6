// vorn_RT_PublisherRequests: the first-generation publisher's input frames
// and the request traffic: dispatching (requests, line control, anything
// else dropped), admission of WATCH and SNAP with the refusal, cancels,
// replies, fanned-out updates and reply_cancel.
//
// Threads: the application's, under vorn_global_lock_r (the public
// operations take it; reply_cancel expects the caller to hold it). The
// application's handlers run under it on the dispatching thread.
// Must not: leave a request the router asked for without an answer when the
// publisher refuses it, or reorder output.
#include <algorithm>
#include <ostream>
#include <string>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/internal/vorn_RT_WireCodec.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rtclients/vorn_RT_Publisher.h"
#include "vorn/rtclients/vorn_RT_PublisherImpl.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_mutex.h"
#include "vorn/text/vorn_HexDump.h"

namespace vorn {

namespace {

const size_t kPublisherDumpMax = 1000;
// The key that stands for an empty request key in the tables and refusals.
const char kPublisherEmptyKey[] = "{empty}";
const char kPublisherRefusalText[] = "watchlist (duplicate/noresource)";

// The message's key up to its first zero byte.
std::string publisher_key_text(const RT_Message& msg) {
    int len = 0;
    const char* key = msg.get_key(&len);
    return std::string(key, strnlen(key, size_t(len)));
}

}  // namespace

// ---- dispatching -----------------------------------------------------------

// A handler's answers are written as it sends them, so the `complete` each
// send returns says whether that answer left; an update to many watchers
// inside a handler still leaves in one write (send_update gathers it).
int RT_PublisherImpl::dispatch_requests(bool* complete) {
    *complete = !write_pending();
    const int rc = read_socket();
    // Nothing new to read: frames that a stopped call left are still handled.
    if (rc != 0 && rc != SYS_ERROR_EWOULDBLOCK && rc != SYS_ERROR_EINTR) {
        VORN_ERROR("dispatch_requests: read e:" << rc);
        return rc;
    }
    // Called from a handler: the frames stay in read_buff while it runs, so
    // the outer pass decodes what this read added.
    if (dispatch_depth > 0) return 0;
    struct Depth {
        int& depth;
        explicit Depth(int& d) : depth(d) { ++depth; }
        ~Depth() { --depth; }
    } depth(dispatch_depth);

    size_t pos = 0;
    unsigned disconnects_seen = disconnects;
    rt_wire::Frame frame;
    while (rt_wire::frame_header(read_buff.data() + pos, read_buff.size() - pos, &frame) &&
           rt_wire::frame_whole(frame, read_buff.size() - pos)) {
        const unsigned char* body = frame.body;
        const size_t len = frame.body_len;
        const size_t next = pos + frame.size();
        int result = 0;
        switch (frame.type) {
            case RT_REQ_MSG: {
                RT_Request req;
                const rt_errno e = req.deserialize(body, unsigned(len));
                if (e != RT_NO_ERROR) {
                    VORN_ERROR("msg deserialization failed e:"
                               << e << " Msg->" << hex_dump(body, len, 0, kPublisherDumpMax));
                    result = RT_E_PROTOCOL;
                    break;
                }
                result = handle_request_frame(req, complete);
                break;
            }
            case RT_CTRL_MSG: {
                RT_Message msg;
                const rt_errno e = msg.deserialize(body, unsigned(len));
                if (e != RT_NO_ERROR) {
                    VORN_ERROR("RT_Pub: Msg Deserialization e:"
                               << e << " Sz: " << len << " Msg->"
                               << hex_dump(body, len, 0, kPublisherDumpMax));
                    result = RT_E_PROTOCOL;
                    break;
                }
                const int h = handle_line_ctrl_msg(msg, complete);
                if (h != 0) {
                    VORN_ERROR("RT_Pub: Handle Line Ctrl Msg e:"
                               << h << " Sz: " << len << " Msg->"
                               << hex_dump(body, len, 0, kPublisherDumpMax));
                    result = RT_E_PROTOCOL;
                }
                break;
            }
            default:
                VORN_ERROR("RT_Pub: Bad Protocol; Dropping Msg.  mtype: "
                           << char(frame.type) << "; Msg->"
                           << hex_dump(body, len, 0, kPublisherDumpMax));
                break;
        }
        // A handler that disconnected has emptied the buffer under us; what
        // is there now came on a later connection (read by a nested call)
        // and is decoded from its start.
        if (disconnects != disconnects_seen) {
            disconnects_seen = disconnects;
            if (result != 0) return result;
            pos = 0;
            continue;
        }
        if (result != 0) {
            read_buff.erase(next);
            return result;
        }
        pos = next;
    }
    read_buff.erase(pos);
    return 0;
}

int RT_PublisherImpl::handle_request_frame(RT_Request& req, bool* complete) {
    switch (req.get_type()) {
        case RT_Request::REQUEST_TYPE_WATCH:
        case RT_Request::REQUEST_TYPE_SNAP:
            return admit(req, complete);
        case RT_Request::REQUEST_TYPE_CANCEL:
            return cancel(req, complete);
        default:
            VORN_ERROR("Weird message " << req);
            return 0;
    }
}

int RT_PublisherImpl::admit(const RT_Request& req, bool* complete) {
    const int tag = req.get_tag();
    int len = 0;
    const char* k = req.get_key(&len);
    const std::string key =
        len == 0 ? std::string(kPublisherEmptyKey) : std::string(k, size_t(len));

    if (!wl.is_watching(tag) && key[0] != '\0' && wl.insert_req(tag, key)) {
        ++pending_req;
        // A non-zero result stops dispatching; the request stays pending for
        // the application to answer later.
        return owner->handle_request(req, complete);
    }

    VORN_ERROR("request duplicate tag:" << tag << " R: " << req);
    if (Logger::pass_minimum_log_setting_p(VORN_LOG_INFO)) {
        const RT_KeyWatchList::TagKeyMap::const_iterator it = wl.requests.find(tag);
        VORN_INFO("in request = " << (it != wl.requests.end() && !it->second.empty() ? 1 : 0));
        VORN_INFO("WL=>" << wl);
    }
    return refuse(tag, key, complete);
}

int RT_PublisherImpl::refuse(int tag, const std::string& key, bool* complete) {
    RT_Message msg;
    msg.set_tag(tag);
    msg.set_key(key.data(), int(key.size()));
    msg.set_error(RT_E_EXISTS, kPublisherRefusalText);
    const int rc = send_message(msg, complete);
    if (!wl.remove_wl(tag)) wl.requests.erase(tag);
    return rc;
}

// ---- cancels ---------------------------------------------------------------

int RT_PublisherImpl::cancel(RT_Request& req, bool* complete) {
    const int tag = req.get_tag();
    const std::string pending = get_key(tag);
    const int rc = process_cancel(tag, complete);
    int len = 0;
    const char* k = req.get_key(&len);
    if ((k == nullptr || len == 0) && !pending.empty()) req.set_key(pending.c_str());
    owner->on_cancel(req);
    return rc;
}

int RT_PublisherImpl::process_cancel(int tag, bool* complete) {
    *complete = !write_pending();
    if (debug_on(DEB_TRACE))
        VORN_LOG_STMT_P(VORN_LOG_DEBUG, Logger::to_string(DEB_TRACE, std::string()),
                        "CXL: " << tag);

    const RT_KeyWatchList::TagKeyMap::iterator idx = wl.index_by_tag.find(tag);
    if (idx != wl.index_by_tag.end()) {
        const std::string key = idx->second;
        wl.index_by_tag.erase(idx);
        const RT_KeyWatchList::KeyTagMap::iterator w = wl.watchlist.find(key);
        if (w != wl.watchlist.end()) {
            RT_KeyWatchList::TagList& tags = w->second;
            const RT_KeyWatchList::TagList::iterator t = std::find(tags.begin(), tags.end(), tag);
            if (t != tags.end()) {
                if (tags.size() == 1)
                    wl.watchlist.erase(w);
                else
                    tags.erase(t);
                RT_Message msg;
                msg.set_tag(tag);
                msg.set_close(true);
                const int rc = send_message(msg, complete);
                if (rc != 0)
                    VORN_ERROR("RT_Publisher send_cancel_message e:" << rc << " for " << msg);
                return rc;
            }
        }
    }

    const RT_KeyWatchList::TagKeyMap::iterator req = wl.requests.find(tag);
    if (req != wl.requests.end()) {
        if (debug_on(DEB_APP))
            VORN_LOG_STMT_P(
                VORN_LOG_DEBUG, Logger::to_string(DEB_APP, std::string()),
                "Cancel received on a pending request tag: " << tag << " sym: " << req->second);
        req->second.clear();
        return 0;
    }
    if (debug_on(DEB_APP))
        VORN_LOG_STMT_P(VORN_LOG_DEBUG, Logger::to_string(DEB_APP, std::string()),
                        "Cancel receieved after a close message tag: " << tag);
    return 0;
}

// ---- replies and updates ---------------------------------------------------

int RT_PublisherImpl::send_reply(const RT_Request& req, const RT_Message& msg, bool* complete) {
    const int tag = req.get_tag();
    *complete = !write_pending();
    const RT_KeyWatchList::TagKeyMap::iterator it = wl.requests.find(tag);
    if (it == wl.requests.end() || wl.is_watching(tag)) {
        VORN_ERROR("watchlist bad state, expected tag: " << tag
                                                         << " to be in request map only. wl =>\n"
                                                         << wl);
        return RT_E_INVAL;
    }
    // A message that cannot go out leaves the request pending, for a good
    // reply to answer it.
    const rt_errno refused = msg.text_refusal();
    if (refused != RT_NO_ERROR) {
        VORN_ERROR("RT_Publisher send_cancel_message e:" << refused << " tag: " << tag
                                                         << " sym:" << publisher_key_text(msg));
        return refused;
    }

    const uint8_t flags = msg.get_flags();
    const bool completing = (flags & (RT_Message::MSG_COMPLETE | RT_Message::MSG_CLOSED)) != 0;
    const int own_tag = msg.get_tag();
    const std::string key = publisher_key_text(msg);
    int rc = 0;
    if (!completing) {
        if (it->second.empty()) return 0;  // cancelled while pending
        msg.set_tag(tag);
        rc = send_message(msg, complete);
        msg.set_tag(own_tag);
    } else {
        const bool cancelled = it->second.empty();
        if (pending_req > 0) --pending_req;
        wl.requests.erase(it);
        const bool closed = (flags & RT_Message::MSG_CLOSED) != 0;
        if (cancelled) {
            VORN_INFO("Publisher replied to previous canceled tag: " << tag << " sym: " << key);
            int len = 0;
            const char* k = msg.get_key(&len);
            rc = reply_cancel(k, len, tag, complete);
        } else if (closed || req.is_snapshot()) {
            if (!closed)
                VORN_WARN("Publisher did not set close flag.  Setting on its behalf tag: "
                          << tag << " sym: " << key);
            const uint8_t both = RT_Message::MSG_COMPLETE | RT_Message::MSG_CLOSED;
            if ((flags & both) == both) {
                msg.set_tag(tag);
                rc = send_message(msg, complete);
                msg.set_tag(own_tag);
            } else {
                // The caller's message keeps its own flags.
                RT_Message closing(msg);
                closing.set_complete(true).set_close(true);
                closing.set_tag(tag);
                rc = send_message(closing, complete);
            }
        } else {
            int len = 0;
            const char* k = msg.get_key(&len);
            wl.insert_wl(tag, std::string(k, size_t(len)));
            msg.set_tag(tag);
            rc = send_message(msg, complete);
            msg.set_tag(own_tag);
            if (rc != 0) wl.remove_wl(tag);
        }
    }
    if (rc != 0)
        VORN_ERROR("RT_Publisher send_cancel_message e:" << rc << " tag: " << tag
                                                         << " sym:" << key);
    return rc;
}

int RT_PublisherImpl::send_update(const RT_Message& msg, bool* complete, bool* on_watch) {
    int len = 0;
    const char* k = msg.get_key(&len);
    *complete = !write_pending();
    const RT_KeyWatchList::KeyTagMap::iterator w = wl.watchlist.find(std::string(k, size_t(len)));
    const bool watched = w != wl.watchlist.end();
    *on_watch = watched || pending_req != 0;
    // A message that cannot go out changes no watch.
    const rt_errno refused = msg.text_refusal();
    if (refused != RT_NO_ERROR) {
        VORN_ERROR("Sending update " << msg);
        return refused;
    }
    if (!watched) return 0;
    // The frames to all watchers leave together. They differ in the tag
    // only: the frame is made once, unless each message is logged.
    Gather gather(this);
    update_frame.clear();
    const bool copy =
        !Logger::is_debug() && rt_wire::append_frame(update_frame, RT_RESP_MSG, msg) == RT_NO_ERROR;
    int rc = 0;
    for (const int tag : w->second) {
        msg.set_tag(tag);
        rc = queue_frame(msg, false, complete, copy ? &update_frame : nullptr);
        if (rc != 0) break;
    }
    update_frame.clear();
    rc = gather.end(rc, complete);
    if (rc != 0) {
        VORN_ERROR("Sending update " << msg);
        return rc;
    }
    if (msg.is_closed()) {
        for (const int tag : w->second) wl.index_by_tag.erase(tag);
        wl.watchlist.erase(w);
        *on_watch = false;
    }
    return 0;
}

int RT_PublisherImpl::reply_cancel(const char* key, int len, int tag, bool* complete) {
    RT_Message msg;
    msg.set_key(key, len);
    msg.set_tag(tag);
    msg.set_complete(true).set_close(true);
    return send_message(msg, complete);
}

// ---- RT_Publisher: requests ------------------------------------------------

namespace {

typedef ScopedLock<pthread_mutex_t> PublisherRequestsGuard;

}  // namespace

int RT_Publisher::dispatch_requests(bool* complete) {
    PublisherRequestsGuard g(vorn_global_lock_r);
    return impl->dispatch_requests(complete);
}

int RT_Publisher::send_reply(const RT_Request& req, const RT_Message& msg, bool* complete) {
    PublisherRequestsGuard g(vorn_global_lock_r);
    return impl->send_reply(req, msg, complete);
}

int RT_Publisher::send_update(const RT_Message& msg, bool* complete, bool* on_watch) {
    PublisherRequestsGuard g(vorn_global_lock_r);
    return impl->send_update(msg, complete, on_watch);
}

int RT_Publisher::reply_cancel(const char* key, int len, int tag, bool* complete) {
    return impl->reply_cancel(key, len, tag, complete);
}

bool RT_Publisher::on_watch(const char* key, int len) {
    PublisherRequestsGuard g(vorn_global_lock_r);
    return impl->wl.watchlist.count(std::string(key, size_t(len))) != 0;
}

void RT_Publisher::dump_wl(std::ostream& os) {
    PublisherRequestsGuard g(vorn_global_lock_r);
    os << impl->wl;
}

}  // namespace vorn
