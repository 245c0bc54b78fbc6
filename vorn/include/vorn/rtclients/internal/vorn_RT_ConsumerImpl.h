// vorn_RT_ConsumerImpl (private): the record consumer's engine under the
// RT_Consumer facade: the connection, the client and server subscription
// tables with their free-tag stacks, the record map, the service list, the
// per-subscription records and the callbacks. One class over five sources:
// vorn_RT_ConsumerImpl.cpp (construction, destruction, connect, disconnect,
// statistics, the default consumer), vorn_RT_ConsumerSubscriptions.cpp
// (requests, cancels, tags, records, callback invocation, clearing),
// vorn_RT_ConsumerDispatch.cpp (dispatch, control and data messages),
// vorn_RT_ConsumerServices.cpp (services, announcements, loss, recovery),
// and the facade vorn_RT_Consumer.cpp.
//
// Owns: the connection (and through it the communication thread), every
// subscription object and record. Threads: the application's threads, each
// call under the engine's recursive mutex (the Lockable base); `dispatch`
// releases it only while it waits on the notify pipe. The communication
// thread meets the engine only through the connection's queues and notify
// pair, and takes this mutex only to free an engine destroyed inside the
// notify function (handed to it), holding no other lock then. Lock order: vorn_global_lock_r, this
// mutex, the connection lock, the queue mutexes. Forks: a fork takes this
// mutex within the fork registry's bound, before the connection's locks, and
// the child makes it anew whoever held it (a callback that forks, another
// thread in a callback, a synchronous connect or the public lock()). Must not: free a server
// subscription whose callback is running (in_cb guard), or touch the facade
// after a wait (the facade may be gone; in_dispatch cleared says so).
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "vorn/loop/internal/vorn_ForkRegistry.h"
#include "vorn/proc/vorn_StatsClient.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Record.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RtErrno.h"
#include "vorn/rtclients/internal/vorn_ConsumerConnection.h"
#include "vorn/rtclients/vorn_RT_Consumer.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/text/vorn_HashMap.h"

namespace vorn {

// What `connect` requires of the caller.
extern const char* const RT_CONSUMER_VERSION;   // "2.1"
extern const char* const RT_CONSUMER_PLATFORM;  // "gcc7_x86_linux64"

// One client subscription: what one `request` handed to the application.
struct ClntSubscription {
    ClntSubscription() : tag(-1), srv_tag(0), cb(nullptr), closure(nullptr) {}

    int tag;                 // its own client tag; -1 while free
    int srv_tag;             // the server subscription it belongs to
    RT_Request req;          // as accepted: service filled in, tag = server tag
    RT_Consumer::MesgCB cb;  // null: no delivery
    void* closure;
    std::list<int>::iterator tag_pointer;  // its entry in the server's clnt_tags
};

// One server subscription: one stream from the server.
struct SrvSubscription {
    enum State : uint32_t {
        STATE_EMPTY = 0,
        STATE_PENDING_SERVICE_ATTACH = 1,  // held until its service is there
        STATE_PENDING_CONNECT = 2,         // sent, no image yet
        STATE_CONNECTED = 3,
        STATE_STALE_CONNECTED = 4,     // live, last message flagged stale
        STATE_PENDING_DISCONNECT = 5,  // cancel sent, waiting for the close
        STATE_STALE_DISCONNECTED = 6,  // service or server lost, waiting for a re-request
        STATE_DISCONNECTED = 7,        // closed by the server, waiting for its clients
    };
    // in_cb values.
    enum : uint8_t {
        CB_NONE = 0,       // no callback running
        CB_RUNNING = 1,    // a callback for it is running
        CB_CLEARED = 2,    // cleared during the callback: freed when it returns
        CB_CANCELLED = 3,  // cancelled during the callback: completed when it returns
    };

    SrvSubscription() : tag(-1), in_cb(CB_NONE), state(STATE_EMPTY), rec(new RT_Record) {}
    ~SrvSubscription() { delete rec; }
    SrvSubscription(const SrvSubscription&) = delete;
    SrvSubscription& operator=(const SrvSubscription&) = delete;

    int tag;  // its own server tag; -1 while free
    uint8_t in_cb;
    State state;
    std::list<int> clnt_tags;  // in order of attachment
    std::string service;
    std::string key;  // as reported by the server; empty until the first image
    RT_Record* rec;   // owned, never null
};

// (service, key) of a record.
struct SrvSubKey {
    std::string service;
    std::string key;
    bool operator==(const SrvSubKey& o) const { return service == o.service && key == o.key; }
};

// h = 5 * h + c over the service's then the key's bytes (as signed chars).
struct SrvSubKeyHash {
    std::size_t operator()(const SrvSubKey& k) const noexcept {
        std::size_t h = 0;
        for (char c : k.service) h = 5 * h + static_cast<std::size_t>(static_cast<signed char>(c));
        for (char c : k.key) h = 5 * h + static_cast<std::size_t>(static_cast<signed char>(c));
        return h;
    }
};

class RT_ConsumerImpl : public Lockable, public StatsClient {
public:
    static constexpr size_t DEFAULT_DISPATCH_BATCH_LIMIT = 100;
    typedef RT_Consumer::CtrlCB CtrlCB;
    typedef RT_Consumer::MesgCB MesgCB;

    // Its tables are set up with its mutex held, released when construction
    // ends; the statistics module is registered before (under
    // vorn_global_lock_r, which comes first in the lock order).
    RT_ConsumerImpl();

    // ---- virtual slots, in this order ----
    // The connection's statistics line ("RT_Consumer" module).
    void on_print_stats(std::ostream& os, long now, int delta_secs) override;
    void on_clear_stats(long now) override;
    // Entered with the mutex held by the destroying caller; releases it.
    ~RT_ConsumerImpl() override;
    virtual rt_errno cancel(int tag, void** closure);
    virtual rt_errno cancel(const int* tags, void*** closures, size_t array_len);
    virtual rt_errno request(const RT_Request& req, MesgCB cb, void* closure, int* tag);
    virtual rt_errno request(RT_Request* const* reqs, MesgCB cb, void* const* closures,
                             int* const* tag_ptrs, size_t array_len);

    RT_ConsumerImpl(const RT_ConsumerImpl&) = delete;
    RT_ConsumerImpl& operator=(const RT_ConsumerImpl&) = delete;

    // The engine behind a facade (null while its destructor runs).
    static RT_ConsumerImpl* engine_of(const RT_Consumer& consumer) { return consumer.impl; }

    // ---- lifecycle (vorn_RT_ConsumerImpl.cpp); all under the mutex ----
    rt_errno connect(bool async_connect, const char* version, const char* platform);
    // Either may queue a control message into an empty queue: the notify
    // call is then owed (notify_owed), made after the mutex is released.
    rt_errno disconnect(bool keep_registrations);
    // Mutex held: the owed notify call, for the caller to make once it has
    // released the mutex (clearing notify_owed); an empty call when none is
    // owed or when called from one of dispatch's callbacks, where dispatch
    // holds the mutex on and makes the call as it returns.
    NotifyCall take_owed_notify();
    size_t get_services(RT_Message* msg) const;
    // Mutex held. In a forked child whose connection a thread of the parent
    // ran: the connection is forgotten as dropped (ConsumerConnection::
    // forget_inherited), the consumer is not connected, offers no service
    // (requests are held) and has no notify socket until the child connects;
    // a dispatch a thread of the parent was running is not the child's. A
    // closed consumer's notify pair (and a synchronous connect's socket on a
    // thread of the parent's) is forgotten too: no notify socket, the rest
    // as it was. Nothing elsewhere. Called first by every call that reads
    // that state, sends or waits.
    void drop_inherited_connection();
    // Logs the ERROR line and returns RT_E_INVAL (no dispatch window here).
    rt_errno destroy_dispatch_window();

    // ---- a fork (vorn_RT_ConsumerImpl.cpp): fork_entry's hooks ----
    static bool fork_take(void* engine, const timespec& until);
    static void fork_give_back(void* engine);
    static void fork_renew(void* engine);

    // ---- subscriptions (vorn_RT_ConsumerSubscriptions.cpp; everything in
    // this block, the two virtual request and cancel pairs included) ----
    rt_errno update_cb(int tag, MesgCB cb, void* closure, void** old_closure);
    rt_errno get_record(int tag, const RT_Record** r, void** closure) const;
    rt_errno get_record(int tag, RT_Record& r, void** closure) const;
    unsigned num_tags(unsigned* num_srv_subs) const;
    int get_next_tag(int tag_after, unsigned* srv_tag) const;
    // 0 < tag < clnt_subs.size() and that entry in use.
    bool valid_clnt_tag(int tag) const;
    // A free server tag: the top of free_srv_tags (its object reused), else
    // a new entry with an empty record. The entry's tag is set to it.
    int take_srv_tag();
    // Cancels server subscription s by its state (the cancel table).
    rt_errno cancel_server(SrvSubscription* s);
    // Tag -1, STATE_EMPTY, no clients, texts emptied, record cleared.
    void reset_srv_sub(SrvSubscription* s);
    // reset_srv_sub and its tag pushed on free_srv_tags.
    void free_srv_sub(SrvSubscription* s);
    // The callback guard: calls c's callback with (c, msg, rec, closure).
    // RT_E_SHUTDOWN when the consumer was destroyed inside it, RT_E_NO_CONN
    // when the subscriptions were cleared inside it, else RT_NO_ERROR.
    rt_errno invoke_cb(SrvSubscription* s, int clnt_tag, const RT_Message* msg,
                       const RT_Record* rec);
    // Frees every subscription (those in a callback are left to its guard)
    // and empties both tables, the free stacks, srv_sub_map and cb_tags.
    void clear_subscriptions();
    // Entry 0 of both tables: reserved, never handed out.
    void add_reserved_entries();

    // ---- dispatch (vorn_RT_ConsumerDispatch.cpp) ----
    // The facade's dispatch (after its trace line), with the engine's mutex
    // not held on entry. May destroy the engine (`delete this`, mutex held)
    // after a hand-over and then returns RT_E_SHUTDOWN.
    rt_errno dispatch(int max_wait_time_in_ms);
    // Mutex held, as dispatch returns: clears in_dispatch and in_callbacks.
    // Returns the call a disconnect(true) inside a callback owes, for the
    // caller to make once the mutex is released; otherwise messages left
    // queued owe one, which the communication thread or the next push makes.
    NotifyCall end_dispatch();
    // One control message (tag 0). Neither handler destroys the engine:
    // RT_E_SHUTDOWN with in_dispatch cleared means the consumer was destroyed
    // inside a callback (dispatch then deletes the engine); with in_dispatch
    // still set, an unhandled TERMINATE (dispatch clears it and returns).
    rt_errno handle_ctrl_msg(RT_Message* msg);
    // One data message for server subscription s; `*taken` when a record
    // took ownership of the message.
    rt_errno handle_data_msg(SrvSubscription* s, RT_Message* msg, bool* taken);
    // The subscription an image for s merges into: the one srv_sub_map names
    // (`mapped`) when it is another live one (its image came) for the same
    // record; else null (an entry left by a lost service may name s itself,
    // a freed slot or one asked again and not yet answered).
    SrvSubscription* merge_target(int mapped, const SrvSubscription* s) const;
    // A message for a tag outside the table or a subscription that expects
    // none: the ERROR/WARN lines and a cancel unless it is closed.
    void handle_bad_tag(RT_Message* msg);
    void handle_bad_state(SrvSubscription* s, RT_Message* msg);
    // Delivers msg to the tags left in cb_tags, last first.
    rt_errno deliver_cb_tags(SrvSubscription* s, RT_Message* msg);

    // ---- services and recovery (vorn_RT_ConsumerServices.cpp) ----
    void insert_services(const RT_Message* msg);
    void remove_services(const RT_Message* msg);
    void reconnect_services(const RT_Message* msg);
    rt_errno disconnect_services(const RT_Message* msg);
    void handle_server_reconnect(const std::string& serv_name);
    // An empty name: every service.
    rt_errno handle_server_disconnect(const std::string& serv_name);

    // ---- fields ----
    bool caching_enabled;
    bool is_connected;
    bool is_opened;
    bool in_dispatch;  // cleared by the facade's destructor to hand the engine over
    // dispatch holds the mutex and handles its batch: whoever reads it set
    // (under the mutex) is the dispatching thread, inside a callback.
    bool in_callbacks;
    // A control message went into an empty queue under the mutex: the
    // notify function is due, called by take_owed_notify's caller.
    bool notify_owed;
    uint32_t num_disconnects;
    ConsumerConnection connection;
    int notify_fd;    // application end of the notify pipe, -1 when none
    void* window_id;  // always null here
    CtrlCB connection_ctrl_cb;
    void* conn_ctrl_closure;
    std::vector<int> cb_tags;  // client tags still due the message being delivered
    HashMap<SrvSubKey, int, SrvSubKeyHash> srv_sub_map;  // live server tag of a record; 0: none
    std::set<std::string> available_services;
    std::vector<SrvSubscription*> srv_subs;    // owned, indexed by server tag; 0 reserved
    std::vector<int> free_srv_tags;            // a stack
    std::vector<ClntSubscription*> clnt_subs;  // owned, indexed by client tag; 0 reserved
    std::vector<int> free_clnt_tags;           // a stack
    std::string default_service;               // "HXQ1" until an announcement names one
    size_t num_messages_received;
    // Messages one dispatch takes at a time (at least 1); it takes another
    // batch only while its time limit lasts.
    size_t dispatch_batch_limit;
    // The mutex's entry in the fork registry, linked after the connection's
    // (so taken before it) for the engine's life, and whether the forking
    // thread of the fork under way held the mutex already.
    fork_registry::Entry fork_entry;
    bool fork_held_before;
};

// The engine behind a facade (null while its destructor runs), for the
// framework's own tests and tools (the connection's time parameters).
// Declared here only: the installed facade header leaves the engine out of
// what a caller can name.
inline RT_ConsumerImpl* rt_consumer_engine(const RT_Consumer& consumer) {
    return RT_ConsumerImpl::engine_of(consumer);
}

}  // namespace vorn
