// vorn_APCSchedulerFork: a task pool in a forked child. The child has only
// the thread that forked: the pool's locks are made anew as it is forked, and
// the workers and joining shutdowns of the parent are forgotten at the
// child's first call that counts or waits for threads, and by each wait that
// comes back from running a call. The pool's state: vorn_APCSchedulerImpl.h.
#include <unistd.h>

#include "vorn/loop/internal/vorn_APCSchedulerImpl.h"

namespace vorn {

// In a forked child, inside fork(): no thread of the child uses the pool yet.
// Once every task has completed, a worker of the parent may still have held
// the lock at the fork: after it hands a completion over it takes the lock
// again to look for work, may log and clear the caught-up count or end
// grouping mode there (the table is unhooked before it is freed), then
// waits. The lock is free again here, and the conditions forget the
// parent's waiters, which would otherwise hold up a signal or the pool's
// destruction for ever.
void APCSchedulerImpl::renew_locks(void* self) {
    APCSchedulerImpl* impl = static_cast<APCSchedulerImpl*>(self);
    impl->m_lock.renew_after_fork();
    impl->m_left.renew_after_fork();
}

// Under the lock, with a share of the state held; true when the process
// changed. In a forked child the workers and joining shutdowns counted here
// live only in the parent (joining a thread id of another process is
// undefined): none is counted, joined or waited for any more, and their
// shares are given back. The calling thread aside, when it is a worker of
// this pool whose share is still held (its task, or a call it served,
// forked): it goes on in the child and returns into its worker loop, so its
// entry, its count, its share and the marks naming it stay. Called as a
// call that counts or waits for threads begins, and again by each wait that
// comes back from running a call, which may have forked.
bool APCSchedulerImpl::forget_threads_of_another_process() {
    const pid_t pid = ::getpid();
    if (pid == m_pid) return false;
    m_pid = pid;
    size_t kept = 0;
    for (size_t i = 0; i < m_workers.size(); ++i) {
        if (t_share_of != this || !is_caller(m_workers[i])) continue;
        m_workers[kept] = m_workers[i];
        m_worker_states[kept] = m_worker_states[i];
        ++kept;
        break;
    }
    m_workers.resize(kept);
    m_worker_states.resize(kept);
    m_workers_joined = kept != 0 && m_worker_states[0] == JOINED ? 1 : 0;
    m_live_workers = kept != 0 && t_worker_pool == this ? 1 : 0;
    m_joins_under_way = 0;
    if (!is_caller(m_loop_deleter)) m_loop_deleter = 0;
    if (!is_caller(m_self_shutter)) m_self_shutter = 0;
    m_refs.fetch_sub(static_cast<int>(m_thread_shares - kept), std::memory_order_acq_rel);
    m_thread_shares = kept;
    return true;
}

}  // namespace vorn
