// vorn_APCSchedulerLoop: what a task pool offers the event loop that owns it
// (the pool a loop's get_apc_scheduler makes), for the loop's destruction:
// telling the pool's workers apart from other threads, and a shutdown that
// keeps running the calls those workers hand to the loop until every worker
// has left. Implemented with the pool, in vorn_APCSchedulerShutdown.cpp.
// Threads: attach and shutdown_serving on the loop's owner or destroying
// thread; worker_loop and wake_serve on any thread.
#pragma once

namespace vorn {

class APCScheduler;

namespace apc_loop {

// Names the loop whose own pool `pool` is; once, right after the pool is made
// and before any task is scheduled on it.
void attach(APCScheduler* pool, const void* loop);

// The loop given to attach() for the pool whose worker calls this; null on
// any other thread, and once that loop has deleted the pool (a worker whose
// task deleted the loop is still running).
const void* worker_loop();

// On a thread that has left the worker loop of such a pool (what runs at its
// end: thread_local destructors): the loop given to attach(), unless that
// loop had deleted the pool by then; null on any other thread.
const void* former_worker_loop();

// The loop's destruction shuts its pool down: as APCScheduler::shutdown(),
// and while a worker is still inside, each wake_serve() has `serve(arg)` run
// on the calling thread (without the pool's lock) until every worker has
// left, also when a shutdown begun before (which then joins them) runs on;
// then, unless the caller is one of the pool's workers, until that join is
// done (a joined thread may use the loop as it ends); a caller that is one
// waits until another thread's join has taken every other worker. Then it
// joins the workers nobody joined: all of them when no shutdown ran before,
// else the one whose task shut the pool down (left joinable by its own
// join, its thread's end may use the loop), each once its thread's end is
// done, `serve` running meanwhile as above.
// From now on a schedule() on the shut-down pool is refused with an ERROR
// line instead of a PANIC (the loop's last batch may run completions that
// schedule). The caller may hold vorn_global_lock_r: a worker leaves
// without it, and wake_serve() takes only the pool's own lock.
void shutdown_serving(APCScheduler* pool, void (*serve)(void*), void* arg);

// A worker handed the loop a call while shutdown_serving() waits: `serve`
// runs (again) soon.
void wake_serve(APCScheduler* pool);

}  // namespace apc_loop
}  // namespace vorn
