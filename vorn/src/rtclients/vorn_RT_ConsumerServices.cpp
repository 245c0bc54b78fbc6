// vorn_RT_ConsumerServices: the record consumer's services and recovery:
// service announcements, held requests sent when their service appears,
// subscriptions marked stale (and their clients told) when a service or the
// whole server is lost, and stale subscriptions requested again when their
// service comes back.
//
// Threads: the application's thread, under the engine's mutex, from connect
// and dispatch; the stale callbacks run there with the mutex held. Must
// not: free a subscription whose callback is running (cancel_server and the
// callback guard see to it), or send a re-request before its service is
// announced again.
#include <iterator>
#include <string>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rt/vorn_RT_RequestRep.h"
#include "vorn/rtclients/internal/vorn_RT_ConsumerImpl.h"

namespace vorn {

namespace {

const char kRtcServerClosed[] = "Server Closed Connection";
const char kRtcServiceClosed[] = "Service Closed Connection";
const char kRtcReconnecting[] = "Reconnecting";

// Calls fn(name) for every field 9000 of msg, in field order; stops at the
// first result other than RT_NO_ERROR and returns it.
template <class Fn>
rt_errno rtc_each_service(const RT_Message* msg, Fn fn) {
    for (const RT_FidField& f : *msg) {
        if (f.fid != FIDS::SERVICE_NAME) continue;
        const rt_errno rc = fn(std::string(f.data.ptr, static_cast<size_t>(f.data.size)));
        if (rc != RT_NO_ERROR) return rc;
    }
    return RT_NO_ERROR;
}

}  // namespace

void RT_ConsumerImpl::insert_services(const RT_Message* msg) {
    rtc_each_service(msg, [this](const std::string& name) {
        VORN_INFO("Service: " << name << " connected and ready");
        available_services.insert(name);
        return RT_NO_ERROR;
    });
    const RT_Field dflt = msg->get(FIDS::DEFAULT_SERVICE);
    if (dflt.size > 0) default_service.assign(dflt.ptr, static_cast<size_t>(dflt.size));
}

void RT_ConsumerImpl::remove_services(const RT_Message* msg) {
    rtc_each_service(msg, [this](const std::string& name) {
        available_services.erase(name);
        return RT_NO_ERROR;
    });
}

void RT_ConsumerImpl::reconnect_services(const RT_Message* msg) {
    rtc_each_service(msg, [this](const std::string& name) {
        handle_server_reconnect(name);
        return RT_NO_ERROR;
    });
}

rt_errno RT_ConsumerImpl::disconnect_services(const RT_Message* msg) {
    return rtc_each_service(
        msg, [this](const std::string& name) { return handle_server_disconnect(name); });
}

void RT_ConsumerImpl::handle_server_reconnect(const std::string& serv_name) {
    unsigned recovered = 0;
    for (size_t c = 1; c < clnt_subs.size(); ++c) {
        ClntSubscription* cs = clnt_subs[c];
        if (cs->tag == -1) continue;
        SrvSubscription* s = srv_subs[static_cast<size_t>(cs->srv_tag)];
        if (s->service != serv_name) continue;
        if (s->state == SrvSubscription::STATE_PENDING_SERVICE_ATTACH) {
            s->state = SrvSubscription::STATE_PENDING_CONNECT;
            VORN_INFO("DEBUG: send held request S:" << s->service << " K:" << s->key
                                                    << " Req:" << cs->req);
            connection.add_request(cs->req.rep);
            continue;
        }
        if (s->state != SrvSubscription::STATE_STALE_DISCONNECTED) continue;
        if (s->clnt_tags.size() > 1) {
            // This client leaves with a subscription of its own.
            const int t = take_srv_tag();
            SrvSubscription* n = srv_subs[static_cast<size_t>(t)];
            n->service = s->service;
            n->key = s->key;
            if (caching_enabled) *n->rec = *s->rec;
            s->clnt_tags.erase(cs->tag_pointer);
            n->clnt_tags.push_back(cs->tag);
            cs->tag_pointer = std::prev(n->clnt_tags.end());
            cs->srv_tag = t;
            cs->req.rep->tag = t;
            s = n;
        }
        s->state = SrvSubscription::STATE_PENDING_CONNECT;
        VORN_DEB(DEB_APP,
                 "DEBUG: recover S:" << s->service << " K:" << s->key << " Req:" << cs->req);
        ++recovered;
        if (caching_enabled && s->rec->is_image())
            s->rec->set_stale(true, kRtcReconnecting,
                              static_cast<int>(sizeof(kRtcReconnecting) - 1));
        connection.add_request(cs->req.rep);
    }
    VORN_INFO("DEBUG: server reconnect: " << serv_name << ", recovered: " << recovered);
}

rt_errno RT_ConsumerImpl::handle_server_disconnect(const std::string& serv_name) {
    const bool every = serv_name.empty();
    if (every) srv_sub_map.clear();
    VORN_ERROR("Service: " << (every ? std::string("ALL") : serv_name) << " is disconnected");

    for (size_t t = 1; t < srv_subs.size(); ++t) {
        SrvSubscription* s = srv_subs[t];
        if (!every && s->service != serv_name) continue;
        switch (s->state) {
            case SrvSubscription::STATE_PENDING_CONNECT:
                if (!s->clnt_tags.empty()) cb_tags.push_back(s->clnt_tags.front());
                s->state = SrvSubscription::STATE_STALE_DISCONNECTED;
                break;
            case SrvSubscription::STATE_CONNECTED:
            case SrvSubscription::STATE_STALE_CONNECTED:
                cb_tags.insert(cb_tags.end(), s->clnt_tags.begin(), s->clnt_tags.end());
                if (caching_enabled)
                    s->rec->set_stale(true, kRtcServerClosed,
                                      static_cast<int>(sizeof(kRtcServerClosed) - 1));
                s->state = SrvSubscription::STATE_STALE_DISCONNECTED;
                if (!every && !s->key.empty()) srv_sub_map.erase(SrvSubKey{s->service, s->key});
                break;
            case SrvSubscription::STATE_PENDING_DISCONNECT:
                s->state = SrvSubscription::STATE_DISCONNECTED;
                cancel_server(s);
                break;
            default:
                break;
        }
    }

    // The fall-back record owns the stale message and frees it at the end.
    RT_Message* stale = new RT_Message;
    stale->set_stale(true, every ? kRtcServerClosed : kRtcServiceClosed);
    RT_Record fallback;
    fallback.adopt(stale);

    while (!cb_tags.empty()) {
        const int c = cb_tags.back();
        cb_tags.pop_back();
        stale->set_tag(c);
        ClntSubscription* cs = clnt_subs[static_cast<size_t>(c)];
        SrvSubscription* s = srv_subs[static_cast<size_t>(cs->srv_tag)];
        const RT_Record* rec = s->rec;
        if (caching_enabled && !s->rec->is_image() && !s->rec->is_message()) rec = &fallback;
        if (!s->key.empty())
            stale->set_key(s->key.data(), static_cast<int>(s->key.size()));
        else
            stale->set_key(cs->req.rep->key.data(), static_cast<int>(cs->req.rep->key.size()));
        const rt_errno rc = invoke_cb(s, c, stale, rec);
        if (rc != RT_NO_ERROR) return rc;
    }
    return RT_NO_ERROR;
}

}  // namespace vorn
