// vorn_WuxLoggerFork (private): what a forked child needs of a log shipper
// (vorn_WuxLoggerFork.cpp). The child makes the shipper's lock anew, leaves
// the events queued before the fork to the parent (kept reachable, never
// sent, read or freed) and, unless it was forked on the shipping thread
// itself, forgets that thread (never joined); its first log() starts a
// shipping thread of its own. An https client a child finds in use on its
// thread (forked there from a log sink) holds the parent's connection: it is
// let go unclosed and kept reachable, never freed.
// Threads: made and freed with the shipper; renew_in_child inside fork(), on
// the forking thread; settle under the shipper's m_lock; forget_client on
// the thread that was sending.
#pragma once

#include <memory>

#include "vorn/loop/internal/vorn_ForkRegistry.h"

namespace vorn {

class HttpClient2;
class WuxLogger;

namespace detail {

struct WuxForgottenQueue;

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
    // fork registry; allocates, locks and logs nothing.
    static void renew_in_child(void* logger);
    // Under the shipper's m_lock, at the first log() after a fork: a spare
    // for the next fork, and a shipping thread of this process's own when
    // the parent's was forgotten. 0, or the error of the thread's start
    // (the shipper then has no thread, as one whose constructor failed).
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
    // Under m_lock. Set by a fork: the next log() settles.
    bool forked = false;
    // Under m_lock. The parent's shipping thread was forgotten at a fork.
    bool start_thread = false;
};

}  // namespace detail
}  // namespace vorn
