// ForkMutex: a mutex of the consumer's process-wide state, taken by a fork
// and made anew in the child. The registry's hooks run on the forking
// thread (the child's only thread afterwards) and neither allocate nor log.
#include "private/timers/ForkMutex.h"

#include <pthread.h>

#include <thread>

namespace Tervane {
namespace Quillora {

ForkMutex::~ForkMutex() {
    if (m_listed.load(std::memory_order_acquire)) vorn::fork_registry::remove(&m_entry);
}

void ForkMutex::list() {
    // A thread that loses the race waits until the entry is linked: a mutex
    // it held unlisted would be held for ever in a child forked meanwhile.
    // The winner only takes the registry's leaf mutex.
    if (m_listing.exchange(true, std::memory_order_acq_rel)) {
        while (!m_listed.load(std::memory_order_acquire)) std::this_thread::yield();
        return;
    }
    m_entry.take = &ForkMutex::take;
    m_entry.give_back = &ForkMutex::give_back;
    m_entry.renew = &ForkMutex::renew;
    m_entry.owner = this;
    m_entry.last = m_last;
    vorn::fork_registry::add(&m_entry);
    m_listed.store(true, std::memory_order_release);
}

bool ForkMutex::take(void* self, const timespec& until) {
    return pthread_mutex_timedlock(static_cast<ForkMutex*>(self)->m_mutex.native_handle(),
                                   &until) == 0;
}

void ForkMutex::give_back(void* self) { static_cast<ForkMutex*>(self)->m_mutex.unlock(); }

void ForkMutex::renew(void* self) {
    ForkMutex* m = static_cast<ForkMutex*>(self);
    pthread_mutex_init(m->m_mutex.native_handle(), nullptr);
    if (m->m_child_step != nullptr) m->m_child_step(m->m_owner);
}

}  // namespace Quillora
}  // namespace Tervane
