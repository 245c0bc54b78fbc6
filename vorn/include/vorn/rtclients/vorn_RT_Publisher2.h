// vorn_RT_Publisher2: the event-driven record publisher: one or more services
// offered to a record router over one TCP connection that reconnects by
// itself. The publisher owns its own first-generation event loop (locking
// mode), the reconnecting client and a record-protocol engine; the
// application drives it through dispatch_requests.
//
// Threads: no thread and no lock of its own; callbacks run on the calling
// thread (request callbacks and connection reports inside dispatch_requests,
// the CONNECTED report of connect_service inside it). A KILL from the router
// ends the process inside dispatch_requests. Must not: be called from two
// threads at once (the application serialises its calls).
#pragma once

#include <cstddef>

#include "vorn/rt/vorn_RtErrno.h"
#include "vorn/rtclients/vorn_RT_Publisher.h"  // RT_DEFAULT_PUBLISH_PORT, shared by both generations

namespace vorn {

class RT_Message;
class RT_Request;
class RT_Publisher2Impl;

class RT_Publisher2 {
public:
    // Connection reports: "CONNECTED" (true) or "DISCONNECTED" (false), an
    // empty message carrying that key only, whatever ended the connection.
    typedef void (*CtrlCB)(bool connected, const RT_Message* control, void* closure);
    // A request for a service: `tag_closure` points to the tag's stored value,
    // null on the tag's first call; what the callback stores comes back on
    // the tag's later calls.
    typedef void (*ReqCB)(int tag, const RT_Request* request, void* service_closure,
                          void** tag_closure);

    RT_Publisher2();
    // Closes the connection without a report and frees the engine.
    ~RT_Publisher2();

    // Stores and resolves the router's address, "host" (port 4064) or
    // "host:port"; RT_E_PROTOCOL when it cannot be parsed or resolved.
    rt_errno set_connection_info(const char* address);
    // Starts connecting to the address resolved last; the flag is not used.
    // RT_E_PROTOCOL without an address or when the attempt cannot start; a
    // connection that is open or opening is left as it is (RT_E_PROTOCOL).
    rt_errno connect(bool flag = true);
    // Closes the router connection; an open one is reported as DISCONNECTED
    // and every service is enabled again on the next connection.
    rt_errno disconnect();
    void set_connection_ctrl_cb(CtrlCB cb, void* closure);

    // Registers a service (the first registration of a name wins) and
    // enables it now when connected, else when the connection opens. A name
    // over 255 bytes (more than its control field carries) is refused with
    // RT_E_LIMIT: not registered, nothing queued; so are the three below.
    rt_errno connect_service(const char* service, ReqCB cb, void* closure);
    rt_errno enable_service(const char* service);
    rt_errno disable_service(const char* service);
    rt_errno disconnect_service(const char* service);
    // Queues the message on `tag` (its own tag when -1); a closed message ends
    // the tag. The caller's message is left unchanged. RT_E_LIMIT, nothing
    // queued, when the message would carry the output the router has not
    // taken past the bound (set_max_unsent_output; the first refusal of such
    // an episode is logged at ERROR); the tags stay. Send again once
    // dispatch_requests has moved the output. Queued while the connection
    // opens, the message goes out behind LOGIN and the service enables.
    rt_errno send_message(int tag, const RT_Message& message);

    // The router connection's descriptor, or -1 while there is none.
    rt_errno get_notify_socket(int* fd);
    // One pass: loop events, reconnection, queued output, then requests.
    // RT_E_PROTOCOL for queued output with no connection open or opening
    // (the output is dropped), for a frame whose body does not decode
    // (dropped; the next call reads the frames behind it), or for a stream
    // that cannot be read on (a frame past the cap or of an unknown type, or
    // a refused chunk once the whole frames before it are handled): then the
    // connection is closed, reported and later reconnected. A
    // router that reads nothing while its keepalive answers grow the unsent
    // output past twice the bound loses its connection (RT_E_LIMIT, a
    // DISCONNECTED report, a reconnection later).
    rt_errno dispatch_requests(bool* did_work);
    bool is_connected() const;

    // Wait between automatic reconnections (10000 ms unless set).
    void set_reconnect_delay_ms(int ms);
    // Bound on the chunk bytes queued for the router and not yet taken by
    // its socket (32 MiB unless set; 0 restores it).
    void set_max_unsent_output(size_t bytes);

    RT_Publisher2Impl* impl;

private:
    RT_Publisher2(const RT_Publisher2&);
    RT_Publisher2& operator=(const RT_Publisher2&);
};

}  // namespace vorn
