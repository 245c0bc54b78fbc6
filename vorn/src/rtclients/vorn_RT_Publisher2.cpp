// vorn_RT_Publisher2: the second-generation publisher: the facade, the
// service and tag tables, and the engine that drives the reconnecting client
// and the record-protocol codec on its own locking-mode loop: connection
// events, service control output, request routing and the output hand-over.
// Runs on the application's calling thread, one call at a time; holds no
// lock of its own. Must not: send codec output while the connection is not
// open, send anything ahead of a new connection's LOGIN, or start a new
// connection with bytes an old one left unsent.
#include "vorn/rtclients/vorn_RT_Publisher2.h"

#include <string>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Control.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Protocol.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rtclients/internal/vorn_RT_RouterBacklog.h"
#include "vorn/rtclients/vorn_RT_Publisher2Impl.h"
#include "vorn/sys/vorn_sys_addr.h"

namespace vorn {

// ---- tables ----------------------------------------------------------------

void PublisherService::call_request(const RT_Request& request, void** tag_closure) const {
    m_req_cb(request.get_tag(), &request, m_closure, tag_closure);
}

PublisherService* ServiceTagDatabase::new_service(const std::string& name, RT_Publisher2::ReqCB cb,
                                                  void* closure, bool pending) {
    auto ins = m_services.emplace(name, PublisherService(name, cb, closure, pending));
    return ins.second ? &ins.first->second : nullptr;
}

PublisherService* ServiceTagDatabase::find_service(const std::string& name) {
    auto it = m_services.find(name);
    return it != m_services.end() ? &it->second : nullptr;
}

void ServiceTagDatabase::delete_service(const std::string& name) { m_services.erase(name); }

TagInfo* ServiceTagDatabase::new_tag(int tag, const std::string& service) {
    auto ins = m_tags.emplace(tag, TagInfo(tag, service));
    return ins.second ? &ins.first->second : nullptr;
}

TagInfo* ServiceTagDatabase::find_tag(int tag) {
    auto it = m_tags.find(tag);
    return it != m_tags.end() ? &it->second : nullptr;
}

void ServiceTagDatabase::delete_tag(int tag) { m_tags.erase(tag); }

void ServiceTagDatabase::clear_all_tags() { m_tags.clear(); }

void ServiceTagDatabase::set_all_pending() {
    for (auto& entry : m_services) entry.second.m_is_pending = true;
}

void ServiceTagDatabase::get_pending_services(std::vector<std::string>* names) {
    for (auto& entry : m_services) {
        if (!entry.second.m_is_pending) continue;
        entry.second.m_is_pending = false;
        names->push_back(entry.first);
    }
}

// ---- engine ----------------------------------------------------------------

RT_Publisher2Impl::RT_Publisher2Impl()
    : m_tcp_client(nullptr),
      m_protocol(nullptr),
      m_ip(0),
      m_port(0),
      m_connection_ctrl_cb(nullptr),
      m_connection_ctrl_closure(nullptr),
      m_selector(true),
      m_backlog(new RouterBacklog) {
    m_protocol = new RT_Protocol(true);
    m_tcp_client = new TcpClient(&m_selector);
}

RT_Publisher2Impl::~RT_Publisher2Impl() {
    // READY first: the close is a request, so nothing is reported.
    m_tcp_client->disconnect();
    delete m_protocol;
    delete m_tcp_client;
}

rt_errno RT_Publisher2Impl::set_connection_info(const char* address) {
    m_connection_string = address != nullptr ? address : "";
    unsigned int ip = 0;
    unsigned short port = 0;
    const int err =
        sys_parse_ip_port(m_connection_string.c_str(), &ip, &port, RT_DEFAULT_PUBLISH_PORT);
    if (err != 0) {
        VORN_INFO("get ip and port for " << m_connection_string << " e:" << err);
        return RT_E_PROTOCOL;
    }
    m_ip = ip;
    m_port = port;
    return RT_NO_ERROR;
}

rt_errno RT_Publisher2Impl::connect(bool flag) {
    (void)flag;
    // No address yet: there is nothing to connect to.
    if (m_ip == 0 && m_port == 0) return RT_E_PROTOCOL;
    // An open or opening connection stays as it is, and so does its state.
    if (!m_tcp_client->dead()) {
        VORN_ERROR("Cannot make a connection when one is already established.");
        return RT_E_PROTOCOL;
    }
    return m_tcp_client->connect(static_cast<int>(m_ip), m_port, this);
}

rt_errno RT_Publisher2Impl::disconnect() {
    const bool was_open = m_tcp_client->is_connected();
    m_tcp_client->disconnect();
    // The client tells its listener nothing of a close it was asked for; the
    // application and the next connection must still know of the loss.
    if (was_open) connection_lost();
    return RT_NO_ERROR;
}

void RT_Publisher2Impl::set_connection_ctrl_cb(RT_Publisher2::CtrlCB cb, void* closure) {
    m_connection_ctrl_cb = cb;
    m_connection_ctrl_closure = closure;
}

rt_errno RT_Publisher2Impl::connect_service(const char* service, RT_Publisher2::ReqCB cb,
                                            void* closure) {
    // A name its SERVICE_ENABLE cannot carry is refused, not registered:
    // it could never be enabled.
    RT_Message enable;
    const rt_errno refused =
        rt_ctrl_service(&enable, rt_ctrl::SERVICE_ENABLE, service, rt_ctrl::TYPE_INTERACTIVE);
    if (refused != RT_NO_ERROR) return refused;
    const std::string name(service);
    const bool connected = m_tcp_client->is_connected();
    if (m_database.find_service(name) == nullptr)
        m_database.new_service(name, cb, closure, !connected);
    if (!connected) return RT_NO_ERROR;
    const rt_errno rc = m_protocol->send_enable_service_message(service, true);
    if (rc != RT_NO_ERROR) return rc;
    report(true);
    return RT_NO_ERROR;
}

rt_errno RT_Publisher2Impl::enable_service(const char* service) {
    return m_protocol->send_enable_service_message(service, true);
}

rt_errno RT_Publisher2Impl::disable_service(const char* service) {
    return m_protocol->send_disable_service_message(service);
}

rt_errno RT_Publisher2Impl::disconnect_service(const char* service) {
    if (m_database.find_service(service) != nullptr)
        return m_protocol->send_disconnect_service_message(service);
    VORN_ERROR("service " << service << " not found");
    return RT_NO_ERROR;
}

rt_errno RT_Publisher2Impl::send_message(int tag, const RT_Message& message) {
    // A message with a text its setter refused cannot go out; its tag stays.
    const rt_errno refused = message.text_refusal();
    if (refused != RT_NO_ERROR) return refused;
    const size_t frame = RouterBacklog::chunked_size(message.size() + RT_FRAME_HEADER_SIZE);
    if (!m_backlog->admit(unsent_output(), frame)) return RT_E_LIMIT;
    const int own_tag = message.get_tag();
    const int use = tag == -1 ? own_tag : tag;
    // The tag is mutable on a const message: set it for the frame only.
    message.set_tag(use);
    const rt_errno rc = m_protocol->send_message(message, false);
    message.set_tag(own_tag);
    if (rc == RT_NO_ERROR && message.is_closed()) m_database.delete_tag(use);
    return rc;
}

rt_errno RT_Publisher2Impl::get_notify_socket(int* fd) {
    return m_tcp_client->get_notify_socket(fd);
}

bool RT_Publisher2Impl::is_connected() const { return m_tcp_client->is_connected(); }

size_t RT_Publisher2Impl::unsent_output() const {
    return m_protocol->pending_output() + m_tcp_client->write_buffer_size();
}

void RT_Publisher2Impl::take_output(DynBuffer* into) {
    char scrap[8192];
    for (;;) {
        const size_t pending = m_protocol->pending_output();
        if (pending == 0) return;
        const unsigned take = pending < MAX_HAND_OVER ? unsigned(pending) : MAX_HAND_OVER;
        char* room = scrap;
        unsigned size = sizeof scrap;
        if (into != nullptr) {
            room = reinterpret_cast<char*>(into->reserve_write(take));
            size = take;
        }
        unsigned n = 0;
        m_protocol->get_data_to_send(room, size, &n);
        if (into != nullptr) into->commit_write(n);
    }
}

bool RT_Publisher2Impl::drop_if_overrun() {
    const size_t unsent = unsent_output();
    m_backlog->update(unsent);
    if (!m_backlog->overrun(unsent) || !m_tcp_client->is_connected()) return false;
    VORN_ERROR("RT: router not reading; closing the connection, unsent bytes: " << unsent);
    // Not a close on request: the client reports the loss and reconnects.
    m_tcp_client->close(false, 0);
    return true;
}

rt_errno RT_Publisher2Impl::write_output() {
    if (m_protocol->pending_output() == 0) return RT_NO_ERROR;
    if (!m_tcp_client->is_connected()) {
        // While a connection opens, output waits in the codec: on_connected
        // sends it behind LOGIN and the services. Without a connection there
        // is nowhere to send it: it is lost, and the pass says so.
        if (!m_tcp_client->dead()) return RT_NO_ERROR;
        take_output(nullptr);
        return RT_E_PROTOCOL;
    }
    // Everything queued goes to the connection in one hand-over, so that it
    // leaves in as few writes as the socket takes; what the socket does not
    // take waits in the connection.
    for (;;) {
        const size_t pending = m_protocol->pending_output();
        if (pending == 0) return RT_NO_ERROR;
        const unsigned take = pending < MAX_HAND_OVER ? unsigned(pending) : MAX_HAND_OVER;
        unsigned char* room = m_tcp_client->reserve_write(take);
        unsigned n = 0;
        m_protocol->get_data_to_send(reinterpret_cast<char*>(room), take, &n);
        if (m_tcp_client->commit_write(n) != 0) return RT_E_PROTOCOL;
    }
}

rt_errno RT_Publisher2Impl::dispatch_requests(bool* did_work) {
    m_tcp_client->iter(did_work);
    rt_errno rc = write_output();
    if (rc != RT_NO_ERROR) return rc;
    if (drop_if_overrun()) return RT_E_LIMIT;
    for (;;) {
        RT_Message msg;
        RT_Request req;
        RT_MSGS type = RT_RESP_MSG;
        bool read = false;
        rc = m_protocol->read_next_message(&msg, &req, &type, &read);
        if (rc != RT_NO_ERROR) {
            // One bad body is gone already; lost framing ends the connection.
            if (m_protocol->framing_lost()) close_on_lost_framing(rc);
            return rc;
        }
        if (!read) return RT_NO_ERROR;
        switch (type) {
            case RT_REQ_MSG:
                rc = route_request(req);
                if (rc != RT_NO_ERROR) return rc;
                break;
            case RT_RESP_MSG:
                VORN_INFO("new message" << msg);
                break;
            case RT_CTRL_MSG:
                VORN_INFO("new ctrl message" << msg);
                break;
        }
    }
}

rt_errno RT_Publisher2Impl::route_request(const RT_Request& request) {
    VORN_INFO("new req" << request);
    const int tag = request.get_tag();
    const bool cancel = request.get_type() == RT_Request::REQUEST_TYPE_CANCEL;
    TagInfo* info = m_database.find_tag(tag);
    if (info == nullptr) {
        if (cancel) {
            VORN_INFO("tag " << tag << " not found");
            return RT_E_NOT_FOUND;
        }
        const std::string name(request.get_service());
        const PublisherService* service = m_database.find_service(name);
        if (service == nullptr) {
            VORN_INFO("service " << name << " not found, ignoreing");
            return RT_E_NOT_FOUND;
        }
        m_database.new_tag(tag, name);
        call_with_tag_closure(*service, request);
        return RT_NO_ERROR;
    }
    if (!cancel) {
        VORN_INFO("tag " << tag << " already exists, ignoreing");
        return RT_E_NOT_FOUND;
    }
    const PublisherService* service = m_database.find_service(info->m_service);
    if (service == nullptr) {
        VORN_INFO("service" << info->m_service << " not found");
        return RT_E_NOT_FOUND;
    }
    call_with_tag_closure(*service, request);
    return RT_NO_ERROR;
}

void RT_Publisher2Impl::call_with_tag_closure(const PublisherService& service,
                                              const RT_Request& request) {
    // The callback may drop the tag's entry (a closed message on it, a
    // disconnect, a report from connect_service): it gets a copy of the value,
    // which goes back only to an entry that is still there.
    const int tag = request.get_tag();
    TagInfo* info = m_database.find_tag(tag);
    void* closure = info != nullptr ? info->m_tag_closure : nullptr;
    service.call_request(request, &closure);
    info = m_database.find_tag(tag);
    if (info != nullptr) info->m_tag_closure = closure;
}

void RT_Publisher2Impl::on_connected() {
    // Output queued while the connection opened follows LOGIN and the
    // services. Bytes an earlier connection left unsent and its half-read
    // input are stale: the new stream starts with LOGIN, on a clean chunk
    // boundary.
    DynBuffer early(0);
    take_output(&early);
    m_protocol->clear();
    m_tcp_client->discard_output();
    // Tags belong to the connection that opened them: none of an earlier one
    // may shadow the new one's.
    m_database.clear_all_tags();
    m_protocol->send_publisher_login_message();
    std::vector<std::string> names;
    m_database.get_pending_services(&names);
    for (const std::string& name : names)
        m_protocol->send_enable_service_message(name.c_str(), true);
    // The connection is open: these go to it now, in this order, ahead of
    // anything the reports' callback sends.
    rt_errno rc = write_output();
    if (rc == RT_NO_ERROR && !early.empty())
        rc = m_tcp_client->send(reinterpret_cast<const char*>(early.data()), early.size());
    // A send that fails closes the connection at once, as a loss: reported
    // DISCONNECTED, every service pending for the next connection.
    if (rc != RT_NO_ERROR)
        VORN_ERROR("RT_Publisher2: the opened connection refused its first output e:" << rc);
    // A callback that disconnects ends the reports: the services left are
    // pending again and are reported with the next connection.
    for (size_t i = 0; i < names.size() && m_tcp_client->is_connected(); ++i) report(true);
}

void RT_Publisher2Impl::on_disconnected() { connection_lost(); }

void RT_Publisher2Impl::on_recv(const char* data, size_t length) {
    m_protocol->recved_data(data, length);
}

void RT_Publisher2Impl::close_on_lost_framing(rt_errno rc) {
    // A connection already lost (or a new one being opened) has nothing to
    // close: only the codec's bytes of the old stream go.
    if (m_tcp_client->is_connected()) {
        VORN_ERROR("RT_Publisher2: the router's stream cannot be read on; closing the connection e:"
                   << rc);
        // Closed as a loss (reported, reconnected later), not as a request:
        // the codec is emptied before the report, so what the DISCONNECTED
        // callback queues stays for the next connection.
        m_tcp_client->close(false, rc);
        return;
    }
    m_protocol->clear();
}

void RT_Publisher2Impl::connection_lost() {
    // What the lost connection left unsent, and its requests not routed yet,
    // are its own: a next connection (which may start in this same pass)
    // begins with its LOGIN, followed only by what is queued from here on,
    // the DISCONNECTED callback's output included, and no answer to the old
    // router's requests goes out under their tags on it.
    m_protocol->clear();
    m_tcp_client->discard_output();
    report(false);
    // A router numbers its requests per connection: no tag outlives it.
    m_database.clear_all_tags();
    m_database.set_all_pending();
}

void RT_Publisher2Impl::report(bool connected) {
    if (m_connection_ctrl_cb == nullptr) return;
    // A key only, whatever ended the connection.
    RT_Message control;
    control.set_key(connected ? rt_ctrl::CONNECTED : rt_ctrl::DISCONNECTED);
    m_connection_ctrl_cb(connected, &control, m_connection_ctrl_closure);
    m_database.clear_all_tags();
}

// ---- facade ----------------------------------------------------------------

RT_Publisher2::RT_Publisher2() : impl(new RT_Publisher2Impl) {}

RT_Publisher2::~RT_Publisher2() { delete impl; }

rt_errno RT_Publisher2::set_connection_info(const char* address) {
    return impl->set_connection_info(address);
}

rt_errno RT_Publisher2::connect(bool flag) { return impl->connect(flag); }

rt_errno RT_Publisher2::disconnect() { return impl->disconnect(); }

void RT_Publisher2::set_connection_ctrl_cb(CtrlCB cb, void* closure) {
    impl->set_connection_ctrl_cb(cb, closure);
}

rt_errno RT_Publisher2::connect_service(const char* service, ReqCB cb, void* closure) {
    return impl->connect_service(service, cb, closure);
}

rt_errno RT_Publisher2::enable_service(const char* service) {
    return impl->enable_service(service);
}

rt_errno RT_Publisher2::disable_service(const char* service) {
    return impl->disable_service(service);
}

rt_errno RT_Publisher2::disconnect_service(const char* service) {
    return impl->disconnect_service(service);
}

rt_errno RT_Publisher2::send_message(int tag, const RT_Message& message) {
    return impl->send_message(tag, message);
}

rt_errno RT_Publisher2::get_notify_socket(int* fd) { return impl->get_notify_socket(fd); }

rt_errno RT_Publisher2::dispatch_requests(bool* did_work) {
    return impl->dispatch_requests(did_work);
}

bool RT_Publisher2::is_connected() const { return impl->is_connected(); }

void RT_Publisher2::set_max_unsent_output(size_t bytes) { impl->m_backlog->set_max_unsent(bytes); }

void RT_Publisher2::set_reconnect_delay_ms(int ms) {
    impl->m_tcp_client->set_reconnect_delay_ms(ms);
}

}  // namespace vorn
