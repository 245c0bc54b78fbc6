// vorn_NetThreadCheck: whether the calling thread is the network thread
// (NetThreadManager's loop thread), and whether a pool is the network
// thread's pool that this process inherited at a fork and forgot. A caller
// on the network thread must not wait for a task it posts to that thread:
// the task would run only after the wait. A forgotten pool's loop,
// connections and sockets are the parent's (their epoll instance is shared
// with it): nothing may be started, cancelled, closed or released through
// it, and no answer comes to its clients.
// Any thread; the forgotten list changes only in a forked child's fork step.
#pragma once

#include "vorn/http/vorn_HttpConnectionPool.h"

namespace vorn {

bool net_thread_is_current();

// Reads nothing of the pool itself.
bool net_pool_forgotten(const HttpConnectionPool::Impl* pool);
// Reads the client's pool pointer, nothing of the pool.
bool net_pool_client_forgotten(const HttpConnectionPool::Client& client);

}  // namespace vorn
