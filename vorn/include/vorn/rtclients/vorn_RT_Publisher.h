// vorn_RT_Publisher: the first-generation record publisher. An application
// derives from it to offer one named service to record consumers through a
// router: it sets the router address, connects (LOGIN), announces the
// service (SERVICE_ENABLE or SERVICE_DISABLE, then PATH_COST), polls the
// socket that getFD gives and calls dispatch_requests when it is readable
// and flush when it is writable. Requests reach handle_request; replies,
// updates and cancels go out under the request's tag through the watch list.
//
// Owns: its implementation (rtclients/vorn_RT_PublisherImpl.h): the router
// socket, four stream buffers and the watch list.
// Threads: none of its own, no timer, no loop. Every operation except
// set_base_cost, set_connect_wait_ms and reply_cancel holds the framework's
// recursive global mutex vorn_global_lock_r for its whole run (shared by
// every publisher of the process); lock() and unlock() let the application
// group calls. handle_request and on_cancel run under it on the thread that
// called dispatch_requests. connect resolves the address and opens the TCP
// connection with the lock released (unless the caller holds it itself).
// Must not: reconnect or send keepalives by itself; a lost router shows as a
// result (32 from dispatch_requests, the write error of a send; -58 from
// every dispatch_requests for a stream that cannot be read on, the
// connection still open), and the application calls disconnect and then
// connect again.
#pragma once

#include <cstddef>
#include <iosfwd>

#include "vorn/rt/vorn_RtErrno.h"
#include "vorn/sys/vorn_sys_socket.h"

namespace vorn {

class RT_Message;
class RT_Request;
class RT_PublisherImpl;

// The router port used when the address text names none.
inline constexpr unsigned short RT_DEFAULT_PUBLISH_PORT = 4064;

class RT_Publisher {
public:
    // The service type; the enumerator is the byte sent in SERVICE_TYPE.
    enum Type { UNKNOWN = 63, INTERACTIVE = 105, BROADCAST = 98 };

    // connect's TCP connect has no time limit of its own unless one is set
    // (0: a blocking connect).
    static constexpr int DEFAULT_CONNECT_WAIT_MS = 0;

    RT_Publisher();
    // Closes a router socket that is still open; sends no LOGOUT.
    virtual ~RT_Publisher();
    RT_Publisher(const RT_Publisher&) = delete;
    RT_Publisher& operator=(const RT_Publisher&) = delete;

    // The application's handler of each accepted WATCH or SNAP request. It
    // passes `complete` on to the operations it sends with. 0 lets
    // dispatching go on; any other value stops it and becomes the result of
    // dispatch_requests; the request stays pending for a later send_reply,
    // and the frames behind it are handled by the next call.
    virtual int handle_request(const RT_Request& req, bool* complete) = 0;
    // Called for each CANCEL after the publisher has processed it; a CANCEL
    // without a key carries the pending request's key. Default: nothing.
    virtual void on_cancel(const RT_Request& req);

    // Stores the router address ("host[:port]", default port 4064), the
    // service name and type; always 0. Both texts must be given.
    int set_connection_info(const char* connection, const char* service, Type type);
    // The path cost announced after SERVICE_ENABLE (0: none). Replaced by
    // "Publisher::BASE_COST" when the process has a vorn::Service.
    void set_base_cost(unsigned int cost);
    // A time limit for connect's TCP connect, in milliseconds (it then fails
    // with 110); 0 or less: none, a blocking connect (the default).
    void set_connect_wait_ms(int ms);
    // Bound on the chunk bytes queued for the router and not yet taken by
    // its socket (32 MiB unless set; 0 restores it). A message that would
    // carry them past it is refused with RT_E_LIMIT and nothing queued (the
    // first refusal of an episode logged at ERROR "RT: router not taking
    // data"); the application polls for writability, flushes and sends again.
    void set_max_unsent_output(size_t bytes);

    // Connects and sends LOGIN; 0 when connected (or already connected),
    // else the address, connect or socket error, or -1 when LOGIN was only
    // partly written. Output queued before, or by other threads while the
    // TCP connect waits (their senders were told 9), is dropped; a connection
    // another thread opened meanwhile is kept with its output.
    int connect();
    // SERVICE_ENABLE (max_pend not 0) or SERVICE_DISABLE, then PATH_COST.
    // A service name over 255 bytes (more than a field carries; also the
    // PATH_COST text of name, blank and cost) gives RT_E_LIMIT: nothing of
    // that message is queued. connect refuses such a name the same way
    // (after the TCP connect, which it then closes).
    int listen(int max_pend, bool* complete);
    // SERVICE_DISCONNECT; forgets every request and watch (not when the name
    // is refused: RT_E_LIMIT, nothing changed).
    int service_disconnect(bool* complete);
    // LOGOUT, closes the socket, empties the buffers and the watch list;
    // always 0. A LOGOUT the name makes impossible is skipped (logged at
    // ERROR); the connection closes all the same.
    int disconnect();
    // The router socket (-1 when none) and whether output waits for it;
    // RT_E_NO_CONN when not connected.
    int getFD(sys_socket_t* sock, bool* write_pending);
    bool is_connected();
    // Writes buffered output; `complete` true when nothing is left.
    int flush(bool* complete);
    // Take and release the publisher lock (vorn_global_lock_r).
    rt_errno lock();
    rt_errno unlock();

    // Reads once from the router and handles every whole frame: requests
    // go to handle_request, cancels to on_cancel, KA_REQ is answered, KILL
    // ends the process with status 0. A frame whose body does not decode
    // gives RT_E_PROTOCOL and is dropped (the next call goes on behind it); a
    // refused chunk header (compressed or a top bit set) gives RT_E_PROTOCOL
    // and stays at the front of the input, so every later call fails the
    // same way, reading nothing more; the connection stays open until the
    // application calls disconnect.
    int dispatch_requests(bool* complete);
    // Answers a pending request with `msg` under the request's tag; a
    // completing reply ends the request or, for a WATCH completed without
    // MSG_CLOSED, makes the tag watch the reply's key. `msg` comes back as
    // it was given.
    int send_reply(const RT_Request& req, const RT_Message& msg, bool* complete);
    // Sends `msg` to every tag watching its key, in the order the watches
    // began; *on_watch tells whether the key is (still) of interest. The
    // message keeps the tag of the last send.
    int send_update(const RT_Message& msg, bool* complete, bool* on_watch);
    // An empty message with the key, the tag, MSG_COMPLETE and MSG_CLOSED.
    // Takes no lock: call it from a handler or between lock() and unlock().
    int reply_cancel(const char* key, int len, int tag, bool* complete);
    // True when some tag watches the key.
    bool on_watch(const char* key, int len);
    // Writes the watch list's text form.
    void dump_wl(std::ostream& os);

    RT_PublisherImpl* impl;
};

}  // namespace vorn
