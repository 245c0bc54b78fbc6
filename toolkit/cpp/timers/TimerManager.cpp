// The toolkit timer thread: runs one Boost.Asio service with a work guard so
// it keeps waiting while no timer is armed. Owns that thread alone. In a
// child forked by one of its completions the thread ends after it.
#include "private/timers/TimerManager.h"

#include <boost/asio/executor_work_guard.hpp>
#include <cstdint>
#include <new>

#include "private/timers/ThreadOwner.h"
#include "vorn/sys/vorn_sys_process_mark.h"

namespace Tervane {
namespace Quillora {

namespace {
// The manager whose thread this is; null on every other thread. A tag only,
// never followed.
thread_local const TimerManager* t_running_manager = nullptr;
}  // namespace

TimerManager::TimerManager() : m_service(std::make_shared<boost::asio::io_context>()) {
    std::shared_ptr<boost::asio::io_context> service = m_service;
    const TimerManager* self = this;
    m_thread = std::thread(ThreadOwner::inherit([service, self] {
        t_running_manager = self;
        const uint32_t generation = vorn::sys_process_mark().generation;
        // Made in place, so that a forked child's thread can leave it
        // undestroyed: its destructor may take the service's lock, which a
        // thread of the parent may have held at the fork.
        typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Guard;
        alignas(Guard) unsigned char guard_space[sizeof(Guard)];
        Guard* const guard = new (guard_space) Guard(service->get_executor());
        while (service->run_one() != 0) {
            // A completion (a log line's callback) forked and this is the
            // child: the timers and the service's descriptors are the
            // parent's. The thread ends, touching nothing more.
            if (vorn::sys_fork_generation() != generation) return;
        }
        guard->~Guard();
    }));
}

TimerManager::~TimerManager() {
    m_service->stop();
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();  // destroyed from one of its own completions
        else
            m_thread.join();
    }
}

bool TimerManager::on_thread() const { return t_running_manager == this; }

namespace {
// A timer together with the service it is bound to, so that the service
// outlives every timer made from it.
struct BoundTimer {
    explicit BoundTimer(std::shared_ptr<boost::asio::io_context> service)
        : m_service(std::move(service)), m_timer(*m_service) {}
    std::shared_ptr<boost::asio::io_context> m_service;
    boost::asio::steady_timer m_timer;
};
}  // namespace

TimerManager::TimerPtr TimerManager::create_timer() {
    auto bound = std::make_shared<BoundTimer>(m_service);
    return TimerPtr(bound, &bound->m_timer);
}

}  // namespace Quillora
}  // namespace Tervane
