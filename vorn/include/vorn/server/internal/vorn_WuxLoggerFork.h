// vorn_WuxLoggerFork (private): what a forked child needs of a log shipper
// (vorn_WuxLoggerFork.cpp). The child makes the shipper's lock anew, leaves
// the events queued before the fork to the parent (kept reachable, never
// sent, read or freed) and, unless it was forked on the shipping thread
// itself, forgets that thread (never joined); its first log() starts a
// shipping thread of its own; the thread's working state (WuxShipWork) goes
// with it, kept reachable, never freed. An https client a child finds in use
// on its thread (forked there from a log sink) holds the parent's
// connection: it is let go unclosed and kept reachable, never freed.
// Threads: made and freed with the shipper; renew_in_child inside fork(), on
// the forking thread; settle under the shipper's m_lock; forget_client on
// the thread that was sending.
#pragma once

#include <memory>
#include <string>

#include "vorn/http/vorn_HttpClient2.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/loop/internal/vorn_ForkRegistry.h"
#include "vorn/server/vorn_WuxLogger.h"

namespace vorn {

namespace detail {

struct WuxForgottenQueue;

// What a shipping thread works on, on the heap so that a child forked while
// the thread posts or pauses keeps it reachable (the thread is not in the
// child): the batch taken from the queue, the POST of its current part (its
// header and body) and the https client posting it.
struct WuxShipWork {
    // The POST to `url`, its time-outs and header (vorn_WuxLogger.cpp).
    explicit WuxShipWork(const std::string& url);

    WuxLogger::MessageQueue batch;
    HttpRequest2 req;
    // Made at a batch's first https attempt, let go at its end.
    std::unique_ptr<HttpClient2> verified;
    const WuxShipWork* forgotten_before = nullptr;
};

struct WuxLoggerFork {
    // Links the shipper into the fork registry: a child forked from then on
    // forgets its thread.
    explicit WuxLoggerFork(WuxLogger* logger);
    // Unlinks it.
    ~WuxLoggerFork();
    WuxLoggerFork(const WuxLoggerFork&) = delete;
    WuxLoggerFork& operator=(const WuxLoggerFork&) = delete;

    // Starts the shipper's thread and names it; clears m_running when it
    // cannot, and returns that error (else 0). The constructor's, and a
    // child's first log() under m_lock.
    static int start_shipping_thread(WuxLogger& logger);
    // On the shipping thread, as it starts: a fork made on it later goes on
    // shipping in the child.
    static void enter_shipping_thread(const WuxLogger* logger);
    // In a forked child, inside fork() (no other thread exists), from the
    // fork registry; allocates, locks and logs nothing. Unless the fork was
    // made on the shipping thread, `work` is forgotten and left null.
    static void renew_in_child(void* logger);
    // Under the shipper's m_lock, at the first log() after a fork: a spare
    // for the next fork, and a shipping thread of this process's own (with
    // working state of its own) when the parent's was forgotten. 0, or the
    // error of the thread's start (the shipper then has no thread, as one
    // whose constructor failed).
    int settle(WuxLogger& logger);
    // In a child forked on the thread sending with `client` (from a log
    // sink): its connection is the parent's, so the client is never closed
    // or freed (its clean-up would read from that connection and write a TLS
    // close on it); kept reachable instead. Takes it over; null: nothing.
    static void forget_client(HttpClient2* client);

    fork_registry::Entry entry;
    // Takes the queue at the next fork, so that the child's step allocates
    // nothing; null from that step until the child's first log(), while the
    // queue stays empty.
    std::unique_ptr<WuxForgottenQueue> spare;
    // The shipping thread's working state: the thread's alone while it
    // runs; null in a child that forgot it, until that child's first log().
    std::unique_ptr<WuxShipWork> work;
    // Under m_lock. Set by a fork: the next log() settles.
    bool forked = false;
    // Under m_lock. The parent's shipping thread was forgotten at a fork.
    bool start_thread = false;
};

}  // namespace detail
}  // namespace vorn
