// vorn_RT_Consumer: the application's handle on a record consumer: connect
// to record servers, subscribe to records by service and key, and take the
// messages in `dispatch`, which calls the application's callbacks. The
// handle is a thin facade over its engine (rtclients/internal/vorn_RT_ConsumerImpl.h).
//
// Threads: any application thread may call any operation; every operation
// but the few marked below holds the engine's recursive mutex for its whole
// call, and the callbacks run inside `dispatch` in the dispatching thread
// with that mutex held (so a callback may call the consumer, but not
// `dispatch`). The engine's communication thread calls only the notify
// function and its own start and stop hooks (set_notify_function).
// Must not: be copied; be used after its destructor has begun in another
// thread.
#pragma once

#include <cstddef>

#include "vorn/rt/vorn_RtErrno.h"

namespace vorn {

class RT_Message;
class RT_Record;
class RT_Request;
class RT_ConsumerImpl;

class RT_Consumer {
public:
    // Connection control: `connected` as the consumer now knows it, the
    // control message (tag 0, its type in the key).
    typedef void (*CtrlCB)(bool connected, const RT_Message* msg, void* closure);
    // A subscription's message, with the client tag in the message and the
    // subscription's record (never null).
    typedef void (*MesgCB)(int tag, const RT_Message* msg, const RT_Record* rec, void* closure);
    // The notify function and the communication thread's start and stop hooks.
    typedef void (*NtfyFxn)(void* closure);

    RT_Consumer();
    // Destroys the engine, or hands it to a `dispatch` that is running: that
    // call destroys it and returns RT_E_SHUTDOWN.
    ~RT_Consumer();
    RT_Consumer(const RT_Consumer&) = delete;
    RT_Consumer& operator=(const RT_Consumer&) = delete;

    // The process's default consumer, created on first use (under
    // vorn_global_lock_r, which the caller may hold), never destroyed.
    static RT_Consumer* get_default();

    // `version` must be "2.1" and `platform` "gcc7_x86_linux64" exactly
    // (RT_E_VERSION otherwise). An opened consumer is disconnected first.
    rt_errno connect(bool async_connect, const char* version, const char* platform);
    // RT_NO_ERROR. With `keep_registrations` on an opened consumer the
    // subscriptions stay and are reported stale by the next dispatch;
    // otherwise every subscription and service is dropped. Inside the notify
    // function: RT_E_INVAL with an ERROR line, nothing done (so too connect
    // on an opened consumer).
    rt_errno disconnect(bool keep_registrations);
    // Not supported here: RT_E_INVAL.
    rt_errno workstation_connect(const char* user, const char* passwd, bool async_connect);

    rt_errno set_connection_info(const char* uri);
    rt_errno set_connection_info(const char* host_name, const char* user, const char* passwd);
    const char* get_connection_info(size_t* dest_sz) const;
    bool is_connected() const;
    // The host of the current server, or null.
    const char* get_connected_host() const;

    void set_connection_ctrl_cb(CtrlCB cb, void* closure, void** old_closure);
    // No lock trace; returns the previous notify function. Null functions
    // switch the calls off. The notify function runs when messages arrive in
    // an empty queue, and once for messages a dispatch left queued, holding
    // no lock of the consumer's: on the communication thread, or, for the
    // DISCONNECTED that disconnect(true) queues, on its caller's thread just
    // before disconnect returns (before dispatch returns when called from a
    // callback, or for an unhandled TERMINATE), where it holds only what that
    // caller holds. It may call the consumer (set_notify_function included),
    // but disconnect there is refused; it may destroy the consumer: on the
    // communication thread that hands its engine to the thread, which
    // switches every hook off and frees the engine once the function
    // returns. The start and stop hooks run on the communication thread,
    // holding no lock of the consumer's. disconnect and the destructor do not
    // wait for a notify call or start hook under way on the communication
    // thread: one may still run when they return, so its closure must outlive
    // it, and the thread then calls no hook again (nor the stop hook); a
    // start hook not yet begun then is not run, nor its stop hook. Otherwise
    // they wait for the stop hook, which must therefore not wait for a lock
    // their caller holds.
    NtfyFxn set_notify_function(NtfyFxn notify_fxn, void* closure, NtfyFxn thread_create_fxn,
                                NtfyFxn thread_destroy_fxn, void** old_closure);
    // The application end of the notify pipe: RT_E_NO_CONN (and -1) before a
    // successful connect.
    rt_errno get_notify_socket(int* socket) const;
    // Not supported here: RT_E_INVAL.
    rt_errno create_mswin_dispatch_window();
    rt_errno destroy_mswin_dispatch_window();

    void enable_caching(bool is_enabled);
    // The engine's mutex, for reading a record while another thread dispatches.
    rt_errno lock() const;
    rt_errno unlock() const;

    // Fills `msg` with one field 9000 per available service (byte order);
    // returns its field count.
    size_t get_services(RT_Message* msg) const;
    size_t stat_get_num_messages_received() const;
    void stat_reset_num_messages_received();

    // Bounds against a server faster than the callbacks or one that stops
    // reading; each at least 1.
    struct Limits {
        // Messages queued for dispatch (65536). At it the connection stops
        // reading the server, whom TCP then holds back, until dispatch has
        // taken half of them; nothing is lost.
        size_t max_queued_messages;
        // Messages one dispatch takes at a time (100). Another batch is
        // taken only while the time limit lasts, so a dispatch with a time
        // limit handles one batch at least and returns within about its
        // limit plus the callbacks of one batch. A dispatch that returns
        // with messages still queued leaves the notify socket readable and
        // owes one notify call, made by the communication thread (or by
        // the next message queued, if that comes first) while messages are
        // still queued: an application that dispatches once per notify
        // call misses nothing.
        size_t dispatch_batch_limit;
        // Bytes of requests and keepalive answers the server has not taken
        // (4 MiB). Past it the connection stops reading the server until
        // it takes half of them; when it takes nothing for the idle limit
        // (60 s) the connection is dropped ("server not reading", 110) and
        // made again later.
        size_t max_unsent_bytes;
    };
    void set_limits(const Limits& limits);
    Limits get_limits() const;
    // Times reading paused for a full queue, and for unsent output (each
    // pause also logs one WARN line).
    size_t stat_get_num_queue_pauses() const;
    size_t stat_get_num_output_pauses() const;

    // Subscriptions: the client tag goes to `*tag` whatever the result;
    // RT_E_NO_SERV / RT_E_NO_CONN hold the request until its service is there.
    rt_errno request(const RT_Request& req, MesgCB cb, void* closure, int* tag);
    rt_errno cancel(int tag, void** closure);
    rt_errno update_cb(int tag, MesgCB cb, void* closure, void** old_closure);
    rt_errno get_record(int tag, const RT_Record** r, void** closure) const;
    rt_errno get_record(int tag, RT_Record& r, void** closure) const;
    unsigned num_tags(unsigned* num_srv_subs) const;
    int get_next_tag(int tag_after, unsigned* srv_tag) const;

    // Waits at most `max_wait_time_in_ms` (0: not at all, negative: no limit)
    // and handles a batch of what is queued then, calling the callbacks;
    // with a positive limit, more batches while the limit lasts
    // (Limits::dispatch_batch_limit).
    rt_errno dispatch(int max_wait_time_in_ms);

private:
    friend class RT_ConsumerImpl;
    RT_ConsumerImpl* impl;
};

}  // namespace vorn
