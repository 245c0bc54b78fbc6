// vorn_RT_ConsumerDispatch: the record consumer's dispatch: waiting on the
// notify pipe, taking every queued message, control messages (connection up
// and down, service announcements, TERMINATE), data messages by the state of
// their server subscription, the per-subscription records and the delivery
// of each message to the control and subscription callbacks.
//
// Threads: the application's dispatching thread only, under the engine's
// recursive mutex except while it waits on the notify pipe; callbacks run in
// that thread with the mutex held; a notify call that a disconnect made in
// them (or for a TERMINATE) owes is made after the mutex is released, as
// dispatch returns. The call owed for messages dispatch leaves queued is
// made by the communication thread or the next push, never here. Must not:
// hold the mutex while it waits, wait for the communication thread,
// touch the engine after it destroyed it (a facade destroyed during the wait
// or inside a callback hands the engine over through in_dispatch), or run
// twice at once for one engine.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <sstream>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Control.h"
#include "vorn/rt/vorn_RT_MessageRep.h"
#include "vorn/rtclients/internal/vorn_RT_ConsumerImpl.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_thread.h"

namespace vorn {

namespace {

// Frees the messages of a taken batch that were not handled.
void dispatch_free_batch(std::list<RT_Message*>& batch) {
    for (RT_Message* m : batch) delete m;
    batch.clear();
}

// Asks for the parts of a message that its handling reads (the count, the
// ids, the offsets and the values) while the one before it is handled: the
// communication thread decoded it on another core, so each is a cache miss.
void dispatch_prefetch(const RT_Message* m) {
    const RT_MessageRep* r = m->get_rep();
    __builtin_prefetch(&r->num_fids);
    __builtin_prefetch(r->fids);
    __builtin_prefetch(r->offsets);
    const char* values = reinterpret_cast<const char*>(r->data.data());
    const uint32_t n = r->data_size;
    for (uint32_t at = 0; at < n && at < 512; at += 64) __builtin_prefetch(values + at);
}

}  // namespace

rt_errno RT_ConsumerImpl::dispatch(int max_wait_time_in_ms) {
    lock();
    drop_inherited_connection();
    // Opened with no notify socket: a forked child's connection, dropped
    // (nothing comes before the child's own connect).
    if (!is_opened || notify_fd == SYS_INVALID_SOCKET) {
        const rt_errno rc = is_opened ? RT_E_NO_CONN : RT_E_SHUTDOWN;
        // A disconnect(true)'s DISCONNECTED may wait here for the next
        // connect: its thread (or the connect's push) makes the call.
        connection.leave_queued(false);
        unlock();
        sys_thread_sleep(10);
        return rc;
    }
    if (in_dispatch) {
        VORN_ERROR("Only a single thread is allowed to call dispatch()"
                   << " at a time, Recursive calls to dispatch from a callback is"
                   << " also not allowed");
        unlock();
        return RT_E_INVAL;
    }
    in_dispatch = true;

    // A bounded batch at a time, and another only while the time limit
    // lasts: a server faster than the callbacks must not hold dispatch. What
    // is left queued owes a notify call (end_dispatch).
    const auto started = std::chrono::steady_clock::now();
    const size_t batch_limit = std::max<size_t>(dispatch_batch_limit, 1);
    std::list<RT_Message*> batch;
    if (max_wait_time_in_ms == 0) {
        drain_notify_sock(notify_fd);
        connection.take_messages(batch, batch_limit);
    } else {
        while (true) {
            const sys_socket_t fd = notify_fd;
            unlock();
            int ready = 0;
            sys_poll1(fd, SYS_POLL_READ, &ready,
                      max_wait_time_in_ms < 0 ? -1 : max_wait_time_in_ms);
            lock();
            if (!in_dispatch) {  // the facade was destroyed during the wait
                delete this;     // releases the mutex
                return RT_E_SHUTDOWN;
            }
            if (!is_opened) {  // disconnected during the wait
                connection.drain_notify();
                connection.leave_queued(false);
                in_dispatch = false;
                unlock();
                return RT_E_NO_CONN;
            }
            drain_notify_sock(notify_fd);
            connection.take_messages(batch, batch_limit);
            if (!batch.empty()) break;
            if (ready == 0) {
                in_dispatch = false;
                unlock();
                return RT_NO_ERROR;
            }
            if (max_wait_time_in_ms > 0) break;
        }
    }

    // Handled messages go back to the connection, which decodes later frames
    // into them: no message is freed on a thread other than the one that
    // made it. The list nodes travel with them.
    std::list<RT_Message*> done;
    in_callbacks = true;
    while (!batch.empty()) {
        while (!batch.empty()) {
            RT_Message* msg = batch.front();
            if (batch.size() > 1) dispatch_prefetch(*std::next(batch.begin()));
            ++num_messages_received;
            rt_errno rc = RT_NO_ERROR;
            bool taken = false;
            const int tag = msg->get_tag();
            if (tag == 0) {
                rc = handle_ctrl_msg(msg);
            } else if (tag < 0 || static_cast<size_t>(tag) >= srv_subs.size()) {
                if (tag < 0)
                    VORN_ERROR("Assertion Failed: "
                               << "srv_tag >= 0");
                handle_bad_tag(msg);
            } else {
                rc = handle_data_msg(srv_subs[tag], msg, &taken);
            }
            if (taken)
                batch.pop_front();
            else
                done.splice(done.end(), batch, batch.begin());
            if (rc != RT_NO_ERROR) {
                dispatch_free_batch(batch);
                dispatch_free_batch(done);
                in_callbacks = false;
                // Destroyed inside a callback: a notify call owed goes with
                // the engine, whose queue is gone.
                if (!in_dispatch) {
                    delete this;  // releases the mutex
                    return RT_E_SHUTDOWN;
                }
                // An unhandled TERMINATE (its disconnect owes the notify
                // call), or the subscriptions cleared inside a callback.
                const NotifyCall owed = end_dispatch();
                unlock();
                owed.run();  // touches nothing of the engine (see disconnect)
                return rc;
            }
        }
        // A callback may have forked: this may be a child now.
        drop_inherited_connection();
        connection.recycle_messages(done);
        // A callback that closed the consumer (disconnect(true)) left only
        // its DISCONNECTED queued, which no dispatch takes before the next
        // connect: it is handled here whatever the wait and the time.
        if (is_opened &&
            (max_wait_time_in_ms <= 0 || std::chrono::steady_clock::now() - started >=
                                             std::chrono::milliseconds(max_wait_time_in_ms)))
            break;
        connection.take_messages(batch, batch_limit);
    }
    const rt_errno result = is_connected ? RT_NO_ERROR : RT_E_NO_CONN;
    const NotifyCall owed = end_dispatch();
    unlock();
    owed.run();
    return result;
}

NotifyCall RT_ConsumerImpl::end_dispatch() {
    in_dispatch = false;
    in_callbacks = false;
    // A disconnect(true) made inside a callback owes a call for what it
    // queued; made as dispatch returns, it is the call for all that is queued,
    // and the notify socket stays readable for it (a connect in a callback
    // drained the pair).
    if (notify_owed) {
        connection.readable_while_queued();
        return take_owed_notify();
    }
    connection.leave_queued(true);
    return NotifyCall();
}

rt_errno RT_ConsumerImpl::handle_ctrl_msg(RT_Message* msg) {
    VORN_INFO("CTRL message: " << *msg);
    int key_sz = 0;
    const char* key = msg->get_key(&key_sz);
    if (key_sz <= 0)
        VORN_ERROR("Assertion Failed: "
                   << "ctrl_sz > 0");
    if (key == nullptr || key_sz <= 0 || *key == '\0') {
        // Taken as DISCONNECTED it would drop every subscription: ignored.
        VORN_ERROR("Assertion Failed: "
                   << "ctrl_type != NULL && *ctrl_type != '\\0'");
        return RT_NO_ERROR;
    }
    enum Kind {
        DISCONNECTED,
        CONNECTED,
        SERVICE_ENABLE,
        SERVICE_DISCONNECT,
        SERVICE_DISABLE,
        TERMINATE,
        OTHER
    };
    static const char* const kWords[] = {rt_ctrl::DISCONNECTED,    rt_ctrl::CONNECTED,
                                         rt_ctrl::SERVICE_ENABLE,  rt_ctrl::SERVICE_DISCONNECT,
                                         rt_ctrl::SERVICE_DISABLE, rt_ctrl::TERMINATE};
    const int found = rt_ctrl_find(*msg, kWords, sizeof kWords / sizeof kWords[0]);
    const Kind kind = found < 0 ? OTHER : static_cast<Kind>(found);

    switch (kind) {
        case DISCONNECTED:
            is_connected = false;
            available_services.clear();
            break;
        case CONNECTED:
            is_connected = true;
            insert_services(msg);
            break;
        case SERVICE_ENABLE:
            insert_services(msg);
            break;
        case SERVICE_DISCONNECT:
        case SERVICE_DISABLE:
            remove_services(msg);
            break;
        case TERMINATE:
            VORN_ERROR("Received a TERMINATE message");
            if (msg->get_error() != 0)
                VORN_ERROR("TERMINATE reason: " << msg->get_error_description()
                                                << "; err: " << static_cast<int>(msg->get_error()));
            break;
        case OTHER:
            break;
    }

    const uint32_t disconnects = num_disconnects;
    if (connection_ctrl_cb != nullptr) {
        connection_ctrl_cb(is_connected, msg, conn_ctrl_closure);
        if (!in_dispatch) return RT_E_SHUTDOWN;  // destroyed inside the callback
    }

    switch (kind) {
        case DISCONNECTED:
            return handle_server_disconnect(std::string());
        case CONNECTED:
        case SERVICE_ENABLE:
            reconnect_services(msg);
            return RT_NO_ERROR;
        case SERVICE_DISCONNECT:
            return disconnect_services(msg);
        case TERMINATE:
            if (num_disconnects != disconnects) return RT_NO_ERROR;
            VORN_ERROR("Client didn't handle TERMINATE control message.  "
                       << "Disconnecting and returning RT_E_SHUTDOWN from "
                       << "dispatch()");
            {
                // Refused inside the notify function: the consumer stays open.
                const rt_errno rc = disconnect(true);
                if (rc != RT_NO_ERROR) return rc;
            }
            return RT_E_SHUTDOWN;
        default:
            return RT_NO_ERROR;
    }
}

void RT_ConsumerImpl::handle_bad_tag(RT_Message* msg) {
    VORN_ERROR("NOT_POSSIBLE, investigate bad tag ASAP M:" << *msg);
    if (msg->is_closed()) return;
    VORN_WARN("Sending a cancel for invalid tag: " << msg->get_tag());
    connection.add_cancel(msg->get_tag());
}

void RT_ConsumerImpl::handle_bad_state(SrvSubscription* s, RT_Message* msg) {
    VORN_ERROR("NOT_POSSIBLE, investigate bad state ASAP M:" << *msg);
    std::ostringstream rec;
    if (caching_enabled)
        rec << static_cast<const void*>(s->rec);
    else
        rec << "NULL";
    VORN_INFO("tag={" << s->tag << "},in_cb={" << static_cast<int>(s->in_cb) << "},state={"
                      << s->state << "},nctags={" << s->clnt_tags.size() << "},service={"
                      << s->service << "},key={" << s->key << "}rec_p=" << rec.str());
    if (msg->is_closed()) return;
    VORN_WARN("Sending a cancel for invalid tag: " << msg->get_tag());
    connection.add_cancel(msg->get_tag());
}

rt_errno RT_ConsumerImpl::deliver_cb_tags(SrvSubscription* s, RT_Message* msg) {
    while (!cb_tags.empty()) {
        const int c = cb_tags.back();
        cb_tags.pop_back();
        msg->set_tag(c);
        const rt_errno rc = invoke_cb(s, c, msg, s->rec);
        if (rc != RT_NO_ERROR) return rc;
    }
    return RT_NO_ERROR;
}

SrvSubscription* RT_ConsumerImpl::merge_target(int mapped, const SrvSubscription* s) const {
    if (mapped <= 0 || mapped == s->tag || static_cast<size_t>(mapped) >= srv_subs.size())
        return nullptr;
    SrvSubscription* d = srv_subs[static_cast<size_t>(mapped)];
    // Only a stream that has its image: one asked again (or held, or stale)
    // may yet be refused, which would tell only its own first client.
    if (d->state != SrvSubscription::STATE_CONNECTED &&
        d->state != SrvSubscription::STATE_STALE_CONNECTED)
        return nullptr;
    if (d->tag != mapped || d->service != s->service || d->key != s->key) return nullptr;
    return d;
}

rt_errno RT_ConsumerImpl::handle_data_msg(SrvSubscription* s, RT_Message* msg, bool* taken) {
    *taken = false;
    switch (s->state) {
        case SrvSubscription::STATE_PENDING_CONNECT:
            break;
        case SrvSubscription::STATE_CONNECTED:
        case SrvSubscription::STATE_STALE_CONNECTED: {
            int key_sz = 0;
            msg->get_key(&key_sz);
            if (key_sz == 0) msg->set_key(s->key.data(), static_cast<int>(s->key.size()));
            if (caching_enabled) s->rec->apply(*msg, true);
            if (msg->is_closed()) {
                s->state = SrvSubscription::STATE_DISCONNECTED;
                auto it = srv_sub_map.find(SrvSubKey{s->service, s->key});
                if (it != srv_sub_map.end()) it->second = 0;
            } else {
                s->state = msg->is_stale() ? SrvSubscription::STATE_STALE_CONNECTED
                                           : SrvSubscription::STATE_CONNECTED;
            }
            cb_tags.insert(cb_tags.end(), s->clnt_tags.begin(), s->clnt_tags.end());
            return deliver_cb_tags(s, msg);
        }
        case SrvSubscription::STATE_PENDING_DISCONNECT:
            if (msg->is_closed()) {
                s->state = SrvSubscription::STATE_DISCONNECTED;
                cancel_server(s);
            }
            return RT_NO_ERROR;
        default:
            handle_bad_state(s, msg);
            return RT_NO_ERROR;
    }

    // The first answer to a request: s has one client.
    const int c = s->clnt_tags.front();
    if (!msg->is_complete() && !msg->is_closed()) {
        RT_Record temporary;
        temporary.adopt(msg);
        *taken = true;
        msg->set_tag(c);
        return invoke_cb(s, c, msg, &temporary);
    }
    if (msg->is_closed()) {
        s->state = SrvSubscription::STATE_DISCONNECTED;
        if (caching_enabled) {
            if (s->rec->is_image()) {
                int rk_sz = 0;
                const char* rk = s->rec->get_key(&rk_sz);
                const std::string rec_key(rk, static_cast<size_t>(rk_sz));
                VORN_WARN("Closing stream for a once valid record: " << rec_key);
                int mk_sz = 0;
                const char* mk = msg->get_key(&mk_sz);
                const std::string msg_key(mk, static_cast<size_t>(mk_sz));
                if (msg_key != rec_key) {
                    VORN_WARN("reset msg key: " << msg_key);
                    msg->set_key(rec_key.data(), static_cast<int>(rec_key.size()));
                }
            }
            s->rec->adopt(msg);
            *taken = true;
        }
        msg->set_tag(c);
        return invoke_cb(s, c, msg, s->rec);
    }

    // The image.
    s->state =
        msg->is_stale() ? SrvSubscription::STATE_STALE_CONNECTED : SrvSubscription::STATE_CONNECTED;
    if (clnt_subs[c]->req.get_type() == RT_Request::REQUEST_TYPE_SNAP)
        VORN_ERROR("server should send a complete message and close stream");
    int key_sz = 0;
    const char* key = msg->get_key(&key_sz);
    s->key.assign(key, static_cast<size_t>(key_sz));
    if (s->key.empty()) VORN_ERROR("empty key in message: " << *msg);
    if (caching_enabled && s->rec->is_image()) {
        int rk_sz = 0;
        const char* rk = s->rec->get_key(&rk_sz);
        const std::string rec_key(rk, static_cast<size_t>(rk_sz));
        if (rec_key != s->key)
            VORN_WARN("Key changed on re-request from " << rec_key << " to " << s->key);
        s->rec->clear();
    }
    int& mapped = srv_sub_map[SrvSubKey{s->service, s->key}];
    SrvSubscription* d = merge_target(mapped, s);
    if (d == nullptr) {
        mapped = s->tag;
    } else {
        if (d->state != s->state)
            VORN_WARN("TODO: check state: new=" << s->state << " old=" << d->state);
        ClntSubscription* client = clnt_subs[c];
        client->srv_tag = d->tag;
        client->req.rep->tag = d->tag;
        client->tag_pointer = d->clnt_tags.insert(d->clnt_tags.end(), c);
        s->clnt_tags.clear();
        s->state = SrvSubscription::STATE_PENDING_CONNECT;
        cancel_server(s);
        s = d;
    }
    if (caching_enabled) s->rec->apply(*msg, true);
    msg->set_tag(c);
    return invoke_cb(s, c, msg, s->rec);
}

}  // namespace vorn
