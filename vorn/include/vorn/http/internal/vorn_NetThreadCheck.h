// vorn_NetThreadCheck: whether the calling thread is the network thread
// (NetThreadManager's loop thread). A caller there must not wait for a task
// it posts to that thread: the task would run only after the wait.
#pragma once

namespace vorn {

bool net_thread_is_current();

}  // namespace vorn
