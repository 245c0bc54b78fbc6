// vorn_RT_ConsumerSubscriptions: the record consumer engine's subscription
// tables: requests (one and many) and cancels, client and server tag
// allocation with LIFO reuse, the cancel rule of a server subscription by
// its state, callback replacement, record access, counting and iteration,
// the callback guard and the clearing of both tables.
//
// Threads: the application's threads and callbacks running inside
// `dispatch`, always under the engine's recursive mutex; the only hand-over
// to the communication thread is the connection's request queue. Must not:
// take a tag or change a table for a refused request or cancel, free a
// server subscription whose callback is running (the in_cb guard does it),
// or print a request's auth token (its printer shows the size only).
#include <algorithm>
#include <list>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_RequestRep.h"
#include "vorn/rtclients/internal/vorn_RT_ConsumerImpl.h"

namespace vorn {

namespace {

// Steps 1 to 3 of a request: a client tag (LIFO reuse), the caller's request
// copied with the default service filled in, and a new server subscription
// in STATE_PENDING_CONNECT with this client as its only one.
ClntSubscription* subs_attach(RT_ConsumerImpl& eng, const RT_Request& req, RT_Consumer::MesgCB cb,
                              void* closure) {
    int ctag;
    if (!eng.free_clnt_tags.empty()) {
        ctag = eng.free_clnt_tags.back();
        eng.free_clnt_tags.pop_back();
    } else {
        ctag = static_cast<int>(eng.clnt_subs.size());
        eng.clnt_subs.push_back(new ClntSubscription);
    }
    ClntSubscription* c = eng.clnt_subs[ctag];
    c->tag = ctag;
    c->req = req;
    c->cb = cb;
    c->closure = closure;
    if (c->req.rep->service.empty()) c->req.rep->service = eng.default_service;

    const int stag = eng.take_srv_tag();
    SrvSubscription* s = eng.srv_subs[stag];
    s->state = SrvSubscription::STATE_PENDING_CONNECT;
    c->tag_pointer = s->clnt_tags.insert(s->clnt_tags.end(), ctag);
    c->srv_tag = stag;
    c->req.rep->tag = stag;
    s->service = c->req.rep->service;
    return c;
}

// The service test of a request: RT_NO_ERROR when its service is offered
// (the caller sends it), else the request is held until the service comes.
rt_errno subs_service_test(RT_ConsumerImpl& eng, ClntSubscription* c) {
    if (eng.available_services.count(c->req.rep->service) != 0) return RT_NO_ERROR;
    if (eng.is_connected) VORN_WARN("RT: No service, queuing req:" << c->req);
    eng.srv_subs[c->srv_tag]->state = SrvSubscription::STATE_PENDING_SERVICE_ATTACH;
    return eng.is_connected ? RT_E_NO_SERV : RT_E_NO_CONN;
}

rt_errno subs_invalid_tag(int tag, void** closure) {
    VORN_ERROR("Invalid client tag: " << tag);
    if (closure != nullptr) *closure = nullptr;
    return RT_E_INVAL;
}

}  // namespace

rt_errno RT_ConsumerImpl::request(const RT_Request& req, MesgCB cb, void* closure, int* tag) {
    ScopedLock<Lockable> guard(*this);
    drop_inherited_connection();
    if (tag == nullptr) return RT_E_INVAL;  // refused: nothing taken
    ClntSubscription* c = subs_attach(*this, req, cb, closure);
    *tag = c->tag;
    const rt_errno rc = subs_service_test(*this, c);
    if (rc == RT_NO_ERROR) connection.add_request(c->req.rep);
    return rc;
}

rt_errno RT_ConsumerImpl::request(RT_Request* const* reqs, MesgCB cb, void* const* closures,
                                  int* const* tag_ptrs, size_t array_len) {
    ScopedLock<Lockable> guard(*this);
    drop_inherited_connection();
    std::list<RT_RequestRep*> wire;
    rt_errno rc = RT_NO_ERROR;
    for (size_t i = 0; i < array_len; ++i) {
        if (reqs[i] == nullptr || tag_ptrs[i] == nullptr) {
            rc = RT_E_INVAL;  // refused: this element takes nothing
            break;
        }
        ClntSubscription* c = subs_attach(*this, *reqs[i], cb, closures ? closures[i] : nullptr);
        *tag_ptrs[i] = c->tag;
        rc = subs_service_test(*this, c);
        if (rc != RT_NO_ERROR) break;  // held like a single request
        wire.push_back(new RT_RequestRep(*c->req.rep));
    }
    // The elements accepted before a failing one are sent too, so none of
    // them waits in STATE_PENDING_CONNECT for an answer never asked for.
    if (!wire.empty()) connection.add_requests(wire);
    return rc;
}

rt_errno RT_ConsumerImpl::cancel(int tag, void** closure) {
    ScopedLock<Lockable> guard(*this);
    drop_inherited_connection();
    if (!valid_clnt_tag(tag)) return subs_invalid_tag(tag, closure);
    ClntSubscription* c = clnt_subs[tag];
    SrvSubscription* s = srv_subs[c->srv_tag];
    s->clnt_tags.erase(c->tag_pointer);
    cb_tags.erase(std::remove(cb_tags.begin(), cb_tags.end(), tag), cb_tags.end());
    if (s->clnt_tags.empty()) cancel_server(s);
    if (closure != nullptr) *closure = c->closure;
    c->tag = -1;
    c->cb = nullptr;
    c->closure = nullptr;
    free_clnt_tags.push_back(tag);
    return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::cancel(const int* tags, void*** closures, size_t array_len) {
    ScopedLock<Lockable> guard(*this);
    for (size_t i = 0; i < array_len; ++i) {
        const rt_errno rc = cancel(tags[i], closures ? closures[i] : nullptr);
        if (rc != RT_NO_ERROR) return rc;
    }
    return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::update_cb(int tag, MesgCB cb, void* closure, void** old_closure) {
    ScopedLock<Lockable> guard(*this);
    if (!valid_clnt_tag(tag)) return subs_invalid_tag(tag, old_closure);
    ClntSubscription* c = clnt_subs[tag];
    if (old_closure != nullptr) *old_closure = c->closure;
    c->cb = cb;
    c->closure = closure;
    return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::get_record(int tag, const RT_Record** r, void** closure) const {
    ScopedLock<Lockable> guard(*this);
    if (!valid_clnt_tag(tag)) return subs_invalid_tag(tag, closure);
    const ClntSubscription* c = clnt_subs[tag];
    if (closure != nullptr) *closure = c->closure;
    if (!caching_enabled) {
        *r = nullptr;
        return RT_E_INVAL;
    }
    const RT_Record* rec = srv_subs[c->srv_tag]->rec;
    if (rec->is_image() || rec->is_message()) {
        *r = rec;
        return RT_NO_ERROR;
    }
    VORN_WARN("Record for tag: " << tag << " has not arrived, return NULL");
    *r = nullptr;
    return RT_E_NOT_FOUND;
}

rt_errno RT_ConsumerImpl::get_record(int tag, RT_Record& r, void** closure) const {
    ScopedLock<Lockable> guard(*this);
    const RT_Record* rec = nullptr;
    const rt_errno rc = get_record(tag, &rec, closure);
    if (rc != RT_NO_ERROR) return rc;
    if (rec->count() == 0) return RT_E_NOT_FOUND;
    r = *rec;
    return RT_NO_ERROR;
}

unsigned RT_ConsumerImpl::num_tags(unsigned* num_srv_subs) const {
    ScopedLock<Lockable> guard(*this);
    auto in_use = [](size_t entries, size_t free) {
        return entries == 0 ? 0u : static_cast<unsigned>(entries - free - 1);
    };
    if (num_srv_subs != nullptr) *num_srv_subs = in_use(srv_subs.size(), free_srv_tags.size());
    return in_use(clnt_subs.size(), free_clnt_tags.size());
}

int RT_ConsumerImpl::get_next_tag(int tag_after, unsigned* srv_tag) const {
    ScopedLock<Lockable> guard(*this);
    // In size_t: the tag after INT_MAX is past every table, not below it.
    for (size_t t = static_cast<size_t>(std::max(tag_after, 0)) + 1; t < clnt_subs.size(); ++t) {
        if (clnt_subs[t]->tag == -1) continue;
        if (srv_tag != nullptr) *srv_tag = static_cast<unsigned>(clnt_subs[t]->srv_tag);
        return static_cast<int>(t);
    }
    return 0;
}

bool RT_ConsumerImpl::valid_clnt_tag(int tag) const {
    return tag > 0 && static_cast<size_t>(tag) < clnt_subs.size() && clnt_subs[tag]->tag != -1;
}

int RT_ConsumerImpl::take_srv_tag() {
    int stag;
    if (!free_srv_tags.empty()) {
        stag = free_srv_tags.back();
        free_srv_tags.pop_back();
    } else {
        stag = static_cast<int>(srv_subs.size());
        srv_subs.push_back(new SrvSubscription);
    }
    srv_subs[stag]->tag = stag;
    return stag;
}

rt_errno RT_ConsumerImpl::cancel_server(SrvSubscription* s) {
    const int t = s->tag;
    switch (s->state) {
        case SrvSubscription::STATE_EMPTY:
        case SrvSubscription::STATE_PENDING_DISCONNECT:
            VORN_ERROR("cancel_server on empty, or cancelled already tag:" << t);
            return RT_E_INVAL;
        case SrvSubscription::STATE_PENDING_SERVICE_ATTACH:
        case SrvSubscription::STATE_STALE_DISCONNECTED:
            free_srv_sub(s);
            return RT_NO_ERROR;
        case SrvSubscription::STATE_CONNECTED:
        case SrvSubscription::STATE_STALE_CONNECTED:
            srv_sub_map.erase(SrvSubKey{s->service, s->key});
            [[fallthrough]];  // the stream is cancelled as a pending one is
        case SrvSubscription::STATE_PENDING_CONNECT:
            s->state = SrvSubscription::STATE_PENDING_DISCONNECT;
            connection.add_cancel(t);
            return RT_NO_ERROR;
        case SrvSubscription::STATE_DISCONNECTED:
            if (s->in_cb == SrvSubscription::CB_RUNNING) {
                s->in_cb = SrvSubscription::CB_CANCELLED;
            } else {
                s->in_cb = SrvSubscription::CB_NONE;
                free_srv_sub(s);
            }
            return RT_NO_ERROR;
    }
    VORN_ERROR("Unknown tag state: " << static_cast<uint32_t>(s->state) << " tag:" << t);
    return RT_NO_ERROR;
}

void RT_ConsumerImpl::reset_srv_sub(SrvSubscription* s) {
    s->tag = -1;
    s->state = SrvSubscription::STATE_EMPTY;
    s->clnt_tags.clear();
    s->service.clear();
    s->key.clear();
    s->rec->clear();
}

void RT_ConsumerImpl::free_srv_sub(SrvSubscription* s) {
    const int t = s->tag;
    reset_srv_sub(s);
    free_srv_tags.push_back(t);
}

rt_errno RT_ConsumerImpl::invoke_cb(SrvSubscription* s, int clnt_tag, const RT_Message* msg,
                                    const RT_Record* rec) {
    const ClntSubscription* c = clnt_subs[clnt_tag];
    if (c->cb == nullptr) return RT_NO_ERROR;
    s->in_cb = SrvSubscription::CB_RUNNING;
    c->cb(clnt_tag, msg, rec, c->closure);
    if (!in_dispatch) {  // the consumer was destroyed inside the callback
        if (s->in_cb == SrvSubscription::CB_CLEARED)
            delete s;  // already out of the tables
        else
            s->in_cb = SrvSubscription::CB_NONE;
        return RT_E_SHUTDOWN;
    }
    switch (s->in_cb) {
        case SrvSubscription::CB_CANCELLED:
            s->in_cb = SrvSubscription::CB_NONE;
            cancel_server(s);
            return RT_NO_ERROR;
        case SrvSubscription::CB_CLEARED:
            delete s;
            return RT_E_NO_CONN;
        default:
            s->in_cb = SrvSubscription::CB_NONE;
            return RT_NO_ERROR;
    }
}

void RT_ConsumerImpl::clear_subscriptions() {
    for (SrvSubscription* s : srv_subs) {
        if (s->in_cb != SrvSubscription::CB_NONE)
            s->in_cb = SrvSubscription::CB_CLEARED;  // freed by its callback's guard
        else
            delete s;
    }
    srv_subs.clear();
    free_srv_tags.clear();
    srv_sub_map.clear();
    for (ClntSubscription* c : clnt_subs) delete c;
    clnt_subs.clear();
    free_clnt_tags.clear();
    cb_tags.clear();
}

void RT_ConsumerImpl::add_reserved_entries() {
    if (srv_subs.empty()) srv_subs.push_back(new SrvSubscription);
    if (clnt_subs.empty()) clnt_subs.push_back(new ClntSubscription);
}

}  // namespace vorn
