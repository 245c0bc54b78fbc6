// The registry of live consumers and the exit handler that destroys them.
// add and remove run on the application threads that build and destroy
// consumers; shut_down_all on the thread that exits. The registry is never
// destroyed, so a consumer destroyed by a static object's destructor after
// the handler still finds it. The release itself decides whether a
// consumer can be released from the exiting thread.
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
    std::unique_lock<std::mutex> lock(r.lock);
    while (!r.consumers.empty()) {
        ZQConsumer* consumer = *r.consumers.begin();
        r.consumers.erase(r.consumers.begin());
        // Without the lock, so that a callback may destroy another consumer
        // meanwhile; this one's facade, destroyed meanwhile, waits for the
        // release to end.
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
