// vorn_NetThreadCheck: whether the calling thread is the network thread
// (NetThreadManager's loop thread), and whether a pool is the network
// thread's pool that this process inherited at a fork and forgot. A caller
// on the network thread must not wait for a task it posts to that thread:
// the task would run only after the wait. A forgotten pool's loop,
// connections and sockets are the parent's (their epoll instance is shared
// with it): nothing may be started, cancelled, closed or released through
// it, and no answer comes to its clients. The fork epoch tells a pooled
// blocking client, and a body streamed to it, that a fork came since they
// last looked.
// Any thread; the forgotten list and the epoch change only in a forked
// child's fork step.
#pragma once

#include "vorn/http/vorn_HttpConnectionPool.h"

namespace vorn {

class ConditionLock;
class HttpBody;

bool net_thread_is_current();

// Moves on in a child forked other than on the network thread; never 0.
unsigned net_fork_epoch();

// Attaches the lock of the network thread's stream into `body` (null
// detaches): in a child forked since, the body's readers no longer wait for
// that stream (its producer is the parent's thread) nor take the lock (a
// thread of the parent may have held it at the fork); an unfinished
// transfer ends with status ERROR there.
void attach_net_thread_lock(HttpBody& body, ConditionLock* lock);

// Reads nothing of the pool itself.
bool net_pool_forgotten(const HttpConnectionPool::Impl* pool);
// Reads the client's pool pointer, nothing of the pool.
bool net_pool_client_forgotten(const HttpConnectionPool::Client& client);

}  // namespace vorn
