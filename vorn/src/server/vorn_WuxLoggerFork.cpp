// vorn_WuxLoggerFork: the log shipper in a forked child. The child has only
// the forking thread: the shipper's lock is made anew, the events queued
// before the fork are the parent's, and the parent's shipping thread is
// forgotten unless the fork was made on it; the child's first log() starts
// a shipping thread of its own (the forgotten thread's working state is
// kept, never freed); an https client in use on the forking thread is kept,
// never closed. The shipper itself: vorn_WuxLogger.cpp.
// Must not: join, detach or signal a thread of the parent, destroy what one
// may have waited on, send, read or free the parent's queued events, or
// close a connection shared with the parent.
#include "vorn/server/internal/vorn_WuxLoggerFork.h"

#include <atomic>
#include <new>

#include "vorn/http/vorn_HttpClient2.h"
#include "vorn/server/vorn_WuxLogger.h"

namespace vorn {
namespace detail {

// A queue that a forked child found in a shipper: the parent's events. The
// child never sends, reads or frees them (a thread of the parent may have
// been changing the queue at the fork).
struct WuxForgottenQueue {
    WuxLogger::MessageQueue events;
    const WuxForgottenQueue* forgotten_before = nullptr;
};

namespace {

// An https client a forked child let go: its connection is the parent's.
struct WuxForgottenClient {
    const HttpClient2* client;
    const WuxForgottenClient* forgotten_before;
};

// The queues forgotten by this process and its forked ancestors, newest
// first. Set only by a child's step; never freed, so that the leak checker
// finds the parent's events reachable.
std::atomic<const WuxForgottenQueue*> s_forgotten_queues{nullptr};
// The shipping threads' working states forgotten by this process and its
// forked ancestors, newest first; never freed either.
std::atomic<const WuxShipWork*> s_forgotten_work{nullptr};
// The clients forgotten by this process and its forked ancestors, newest
// first; never freed either.
std::atomic<const WuxForgottenClient*> s_forgotten_clients{nullptr};
// The shipper whose shipping thread this is.
thread_local const WuxLogger* t_own_logger = nullptr;

}  // namespace

WuxLoggerFork::WuxLoggerFork(WuxLogger* logger)
    : spare(new WuxForgottenQueue), work(new WuxShipWork(logger->m_config.url())) {
    entry.renew = &WuxLoggerFork::renew_in_child;
    entry.owner = logger;
    fork_registry::add(&entry);
}

WuxLoggerFork::~WuxLoggerFork() { fork_registry::remove(&entry); }

void WuxLoggerFork::enter_shipping_thread(const WuxLogger* logger) { t_own_logger = logger; }

// The lock is made anew: a thread of the parent (a log() caller, the
// shipping thread taking the queue) may have held it, and the condition
// counts the parent's waiting shipping thread, which would hold its
// destruction up for ever. The queued events are the parent's to send. Its
// shipping thread is not in the child unless the fork was made on it (then
// it goes on as it did); else it is forgotten (never joined: its handle may
// name a thread the child starts later), and the child's first log() starts
// one of the child's own. What that thread worked on is forgotten with it
// (a pointer move: the step allocates nothing).
void WuxLoggerFork::renew_in_child(void* logger) {
    WuxLogger* w = static_cast<WuxLogger*>(logger);
    WuxLoggerFork* f = w->m_fork;
    w->m_lock.renew_after_fork();
    if (f->spare != nullptr) {
        WuxForgottenQueue* q = f->spare.release();
        q->events.swap(w->m_messages);
        q->forgotten_before = s_forgotten_queues.load(std::memory_order_relaxed);
        s_forgotten_queues.store(q, std::memory_order_release);
    }
    f->forked = true;
    if (f->work != nullptr && t_own_logger != w) {
        WuxShipWork* work = f->work.release();
        work->forgotten_before = s_forgotten_work.load(std::memory_order_relaxed);
        s_forgotten_work.store(work, std::memory_order_release);
    }
    if (w->m_running && t_own_logger != w) {
        w->m_running = false;
        f->start_thread = true;
    }
}

int WuxLoggerFork::settle(WuxLogger& w) {
    // Allocated before the marks are cleared: a failure leaves them for the
    // next log().
    if (spare == nullptr) spare.reset(new WuxForgottenQueue);
    if (start_thread && work == nullptr) work.reset(new WuxShipWork(w.m_config.url()));
    forked = false;
    if (!start_thread) return 0;
    start_thread = false;
    // The thread takes m_lock, which the caller holds, before it reads
    // m_running.
    w.m_running = true;
    return start_shipping_thread(w);
}

void WuxLoggerFork::forget_client(HttpClient2* client) {
    if (client == nullptr) return;
    // Without memory for the entry the client is still never freed.
    WuxForgottenClient* entry = new (std::nothrow) WuxForgottenClient{client, nullptr};
    if (entry == nullptr) return;
    const WuxForgottenClient* head = s_forgotten_clients.load(std::memory_order_relaxed);
    do {
        entry->forgotten_before = head;
    } while (!s_forgotten_clients.compare_exchange_weak(head, entry, std::memory_order_release,
                                                        std::memory_order_relaxed));
}

int WuxLoggerFork::start_shipping_thread(WuxLogger& w) {
    const int rc = sys_thread_create(&w.m_thread, &wux_log_thread_routine, &w);
    if (rc != 0) {
        w.m_running = false;  // events are posted at destruction
        return rc;
    }
    sys_thread_setname(w.m_thread, "vorn_WuxLogger");
    return 0;
}

}  // namespace detail
}  // namespace vorn
