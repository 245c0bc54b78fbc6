// The registry of live consumers and the exit handler that destroys them.
// add and remove run on the application threads that build and destroy
// consumers; shut_down_all on the thread that exits. The registry is never
// destroyed, so a consumer destroyed by a static object's destructor after
// the handler still finds it. The release itself decides whether a
// consumer can be released from the exiting thread. The handler also waits,
// bounded, for deletions under way on other threads. In a forked child the
// consumers inherited from the parent are forgotten: at their deletion and
// at exit they leave the registry for a list of their own and nothing of
// theirs is touched again.
#include "private/consumer/LiveConsumers.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "private/consumer/ZQConsumerImpl.h"
#include "private/timers/ForkMutex.h"
#include "private/timers/ThreadOwner.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

namespace {

struct Registry {
    // Inside fork(), in the child: the parent's release and deletions under
    // way are not the child's, and no thread waits on the conditions.
    static void in_child(void* self) {
        Registry* r = static_cast<Registry*>(self);
        r->releasing = nullptr;
        r->releasing_orphaned = false;
        r->deletions = 0;
        pthread_cond_init(r->release_ended.native_handle(), nullptr);
        pthread_cond_init(r->deletions_ended.native_handle(), nullptr);
    }

    // A leaf: no log, wait or call out under it (a fork takes it).
    ForkMutex lock{&Registry::in_child, this};
    std::set<ZQConsumer*> consumers;
    // The consumer the exit handler releases at the moment, and whether its
    // facade was destroyed meanwhile (the handler then frees the rest). Its
    // implementation, which lives until the release has ended: a facade
    // given up meanwhile may be followed by a new one at its address.
    const ZQConsumerImpl* releasing = nullptr;
    bool releasing_orphaned = false;
    // Signalled when a release has ended.
    std::condition_variable release_ended;
    // Deletions under way (out of the registry, not yet done), those handed
    // to threads of their own included.
    int deletions = 0;
    std::condition_variable deletions_ended;
    // The implementations a forked child inherited and let go, linked
    // through their own member: never freed, reachable to the end.
    ZQConsumerImpl* forgotten = nullptr;

    // Under `lock`.
    void forget(ZQConsumerImpl* impl) {
        impl->forgotten_next() = forgotten;
        forgotten = impl;
    }
};

// Set by a deletion on its thread when it left the consumer running.
thread_local bool t_left_running = false;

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
    std::lock_guard<ForkMutex> guard(r.lock);
    r.consumers.insert(consumer);
}

void LiveConsumers::forget(ZQConsumer* consumer) {
    Registry& r = registry();
    std::lock_guard<ForkMutex> guard(r.lock);
    r.consumers.erase(consumer);
    r.forget(ZQConsumerImpl::get_impl(*consumer));
}

bool LiveConsumers::remove(ZQConsumer* consumer, bool waited_for) {
    Registry& r = registry();
    const ZQConsumerImpl* const impl = ZQConsumerImpl::get_impl(*consumer);
    std::unique_lock<std::mutex> lock(r.lock.mutex());
    if (r.releasing == impl) {
        if (waited_for) {
            // The release waits for this very thread (a callback it joins,
            // a call it waits for, or the exiting thread itself): no wait
            // here.
            r.releasing_orphaned = true;
            return false;
        }
        // Until the release has ended, freed or left running. The caller
        // may hold vorn_global_lock_r and any lock of its own; the release
        // takes neither, but a callback it joins may wait for one (the event
        // callback within the release's bound, the others without): past
        // its own bound the deletion gives the release up, frees nothing
        // (the handler frees it once released) and returns as for a
        // consumer left running.
        // The bound lies beyond both of the release's bounded waits.
        if (!r.release_ended.wait_for(lock, 3 * ZQConsumerImpl::EXIT_CALLS_WAIT,
                                      [&] { return r.releasing != impl; })) {
            r.releasing_orphaned = true;
            t_left_running = true;
            lock.unlock();
            VORN_WARN(
                "A consumer deleted while the exit handler stops it does not stop in time; it is "
                "left running");
            return false;
        }
    }
    // Out of the registry and counted under the same lock: the exit handler
    // sees one or the other.
    r.consumers.erase(consumer);
    ++r.deletions;
    return true;
}

void LiveConsumers::shut_down_all() {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.lock.mutex());
    while (!r.consumers.empty()) {
        ZQConsumer* consumer = *r.consumers.begin();
        r.consumers.erase(r.consumers.begin());
        // Read now: the facade may be destroyed during the release.
        ZQConsumerImpl* impl = ZQConsumerImpl::get_impl(*consumer);
        // The parent's, in a forked child: its threads are not here.
        if (!impl->made_in_this_process()) {
            r.forget(impl);
            continue;
        }
        // Without the lock, so that a callback may destroy this consumer or
        // another one meanwhile.
        r.releasing = impl;
        r.releasing_orphaned = false;
        lock.unlock();
        {
            // A deletion on this thread during the release (a logging
            // callback) returns at once, as on the consumer's own threads.
            const ThreadOwner::Scope owner(impl->owner_tag());
            ZQConsumerImpl::release_at_exit(*impl);
        }
        lock.lock();
        r.releasing = nullptr;
        r.release_ended.notify_all();
        // Its facade went meanwhile: the object is this handler's to free,
        // unless its threads, left running, still use it.
        if (r.releasing_orphaned && !impl->left_running_at_exit()) {
            lock.unlock();
            delete impl;
            lock.lock();
        }
    }
    // A deletion under way on another thread (or handed to a thread of its
    // own) must not run on while the process's static objects go. It waits
    // for the thread that deleted the facade to come back from its
    // callback, which the exiting thread may be (exit() in that callback),
    // and for calls to leave: bounded, as the release's own wait. The exiting thread may hold
    // vorn_global_lock_r, which no deletion takes.
    const bool ended = r.deletions_ended.wait_for(lock, ZQConsumerImpl::EXIT_CALLS_WAIT,
                                                  [&] { return r.deletions == 0; });
    lock.unlock();
    if (!ended)
        VORN_WARN(
            "Process exits while a consumer's deletion is under way; its threads are left "
            "running");
}

void LiveConsumers::deletion_ends() {
    Registry& r = registry();
    std::lock_guard<ForkMutex> guard(r.lock);
    if (--r.deletions == 0) r.deletions_ended.notify_all();
}

void LiveConsumers::note_left_running() { t_left_running = true; }

bool LiveConsumers::take_left_running() { return std::exchange(t_left_running, false); }

}  // namespace Quillora
}  // namespace Tervane
