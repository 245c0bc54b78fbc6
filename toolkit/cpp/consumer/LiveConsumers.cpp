// The registry of live consumers and the exit handler that destroys them.
// add and remove run on the application threads that build and destroy
// consumers; shut_down_all on the thread that exits. The registry is never
// destroyed, so a consumer destroyed by a static object's destructor after
// the handler still finds it. Must not destroy a consumer on its command
// thread or one of its channel threads.
#include "private/consumer/LiveConsumers.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>

#include "private/consumer/ZQConsumerImpl.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

namespace {

struct Registry {
    std::mutex lock;
    std::condition_variable released;
    std::set<ZQConsumer*> consumers;
    // The consumer the exit handler destroys at the moment.
    ZQConsumer* releasing = nullptr;
};

// Never destroyed: the exit handler and late destructors use it after
// static objects began to go.
Registry& registry() {
    static Registry* const r = new Registry();
    return *r;
}

void at_exit() { LiveConsumers::shut_down_all(); }

}  // namespace

void LiveConsumers::add(ZQConsumer* consumer) {
    static std::once_flag registered;
    // Registered once the first consumer exists: the handler runs before the
    // static objects built until then are destroyed.
    std::call_once(registered, [] {
        if (std::atexit(at_exit) != 0) VORN_ERROR("Unable to register the consumers' exit handler");
    });
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.consumers.insert(consumer);
}

void LiveConsumers::remove(ZQConsumer* consumer) {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.lock);
    r.released.wait(lock, [&] { return r.releasing != consumer; });
    r.consumers.erase(consumer);
}

void LiveConsumers::shut_down_all() {
    Registry& r = registry();
    std::set<ZQConsumer*> left_running;
    std::unique_lock<std::mutex> lock(r.lock);
    for (;;) {
        auto it = r.consumers.begin();
        while (it != r.consumers.end() && left_running.count(*it)) ++it;
        if (it == r.consumers.end()) break;
        ZQConsumer* consumer = *it;
        ZQConsumerImpl* impl = ZQConsumerImpl::get_impl(*consumer);
        if (impl != nullptr && impl->joins_current_thread_at_exit()) {
            VORN_WARN("Process exits on a thread of a live consumer; its threads are left running");
            left_running.insert(consumer);
            continue;
        }
        r.consumers.erase(it);
        // Without the lock, so that a callback may destroy another consumer
        // meanwhile; this one's facade, destroyed meanwhile, waits and then
        // finds its implementation gone.
        r.releasing = consumer;
        lock.unlock();
        ZQConsumerImpl::release_at_exit(*consumer);
        lock.lock();
        r.releasing = nullptr;
        r.released.notify_all();
    }
}

}  // namespace Quillora
}  // namespace Tervane
