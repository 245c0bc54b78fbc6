// vorn_RT_Publisher2Impl: the second-generation publisher's engine: the
// service and tag tables, the router address, the reconnecting client and
// the record-protocol engine on the publisher's own locking-mode loop. The
// engine is the client's listener. Output queued while a connection opens
// follows that connection's LOGIN and service enables. Installed for code
// that reaches it through RT_Publisher2::impl.
//
// Threads: the application's calling thread, one at a time; the loop takes
// vorn_global_lock_r around its own operations. Must not: send codec output
// on a connection that is not open, or let output of a lost connection start
// the next one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorn/gen1/vorn_Selector.h"
#include "vorn/loop/vorn_TcpClient.h"
#include "vorn/rtclients/vorn_RT_Publisher2.h"
#include "vorn/text/vorn_DynBuffer.h"
#include "vorn/text/vorn_HashMap.h"

namespace vorn {

class RT_Protocol;
class RouterBacklog;  // rtclients/internal/vorn_RT_RouterBacklog.h

// One registered service.
class PublisherService {
public:
    PublisherService() : m_req_cb(nullptr), m_closure(nullptr), m_is_pending(false) {}
    PublisherService(const std::string& name, RT_Publisher2::ReqCB cb, void* closure, bool pending)
        : m_name(name), m_req_cb(cb), m_closure(closure), m_is_pending(pending) {}

    void call_request(const RT_Request& request, void** tag_closure) const;

    std::string m_name;
    RT_Publisher2::ReqCB m_req_cb;
    void* m_closure;
    bool m_is_pending;  // the router has not heard of it on this connection
};

// One open request tag.
class TagInfo {
public:
    TagInfo() : m_tag(0), m_tag_closure(nullptr) {}
    TagInfo(int tag, const std::string& service)
        : m_tag(tag), m_tag_closure(nullptr), m_service(service) {}

    int m_tag;
    void* m_tag_closure;  // the application's value for the request
    std::string m_service;
};

class ServiceTagDatabase {
public:
    // Null when the name is taken (the existing entry stays).
    PublisherService* new_service(const std::string& name, RT_Publisher2::ReqCB cb, void* closure,
                                  bool pending);
    PublisherService* find_service(const std::string& name);
    void delete_service(const std::string& name);
    // Null when the tag is open already.
    TagInfo* new_tag(int tag, const std::string& service);
    TagInfo* find_tag(int tag);
    void delete_tag(int tag);
    void clear_all_tags();
    void set_all_pending();
    // The names of the pending services in table order; their flags cleared.
    void get_pending_services(std::vector<std::string>* names);

    size_t tag_count() const { return m_tags.size(); }

    HashMap<std::string, PublisherService> m_services;
    HashMap<int, TagInfo> m_tags;
};

class RT_Publisher2Impl : public TcpClientListener {
public:
    RT_Publisher2Impl();
    // Closes the connection without a report; frees the engine, the client
    // and the loop in that order.
    ~RT_Publisher2Impl() override;
    RT_Publisher2Impl(const RT_Publisher2Impl&) = delete;
    RT_Publisher2Impl& operator=(const RT_Publisher2Impl&) = delete;

    rt_errno set_connection_info(const char* address);
    rt_errno connect(bool flag);
    rt_errno disconnect();
    void set_connection_ctrl_cb(RT_Publisher2::CtrlCB cb, void* closure);
    rt_errno connect_service(const char* service, RT_Publisher2::ReqCB cb, void* closure);
    rt_errno enable_service(const char* service);
    rt_errno disable_service(const char* service);
    rt_errno disconnect_service(const char* service);
    rt_errno send_message(int tag, const RT_Message& message);
    rt_errno get_notify_socket(int* fd);
    rt_errno dispatch_requests(bool* did_work);
    bool is_connected() const;

    void on_connected() override;
    void on_disconnected() override;
    void on_recv(const char* data, size_t length) override;

    // Most bytes taken from the codec per hand-over to the connection; the
    // codec's output is normally far less and moves in one.
    static constexpr unsigned MAX_HAND_OVER = 1u << 30;

    ServiceTagDatabase m_database;
    std::string m_connection_string;
    TcpClient* m_tcp_client;
    RT_Protocol* m_protocol;
    uint32_t m_ip;    // host byte order; 0 until an address is set
    uint16_t m_port;  // 0 until an address is set
    RT_Publisher2::CtrlCB m_connection_ctrl_cb;
    void* m_connection_ctrl_closure;
    Selector m_selector;
    // Bound on the output the router has not taken; owned (its class is
    // internal, so the installed header only names it).
    std::unique_ptr<RouterBacklog> m_backlog;

    // Chunk bytes queued in the codec and in the connection, not yet sent.
    size_t unsent_output() const;

private:
    // The router's stream cannot be read on (a refused chunk or frame): the
    // connection is closed as a loss (`rc` logged), reported DISCONNECTED,
    // and the codec starts clean; the client reconnects by itself.
    void close_on_lost_framing(rt_errno rc);
    // The loss of an open connection: its unsent output and its unread
    // input dropped, a DISCONNECTED report, every tag dropped, every service
    // pending.
    void connection_lost();
    // CONNECTED or DISCONNECTED to the callback, which drops every tag.
    void report(bool connected);
    rt_errno route_request(const RT_Request& request);
    // Calls the service's callback for a routed request with a copy of its
    // tag's value, stored back when the tag is still open afterwards.
    void call_with_tag_closure(const PublisherService& service, const RT_Request& request);
    // Moves the codec's output to the open connection; without a connection
    // (none open or opening) the output is dropped and RT_E_PROTOCOL given.
    rt_errno write_output();
    // Takes all of the codec's output into `into`, or drops it (null).
    void take_output(DynBuffer* into);
    // Closes a connection whose router reads nothing while its keepalive
    // answers pile up (a DISCONNECTED report; a reconnection follows).
    bool drop_if_overrun();
};

}  // namespace vorn
