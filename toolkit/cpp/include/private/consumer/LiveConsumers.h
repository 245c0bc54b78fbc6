// LiveConsumers: the consumers alive in the process and the exit handler
// that shuts them down. A consumer enters when its construction succeeded
// and leaves when its facade is destroyed; the first one registers the
// handler with atexit. At exit (exit() or a return from main) the handler
// releases every consumer still alive (ZQConsumerImpl::release_at_exit), so
// its threads are stopped and joined before the process's static objects
// go, the process-wide notify-queue timer thread with the last notify queue;
// the facade stays usable (its calls run nothing). A consumer whose release
// would wait for the exiting thread, or for a call of another thread beyond
// a short bound, is left running with a WARN line. The handler then waits,
// within the same bound, for deletions under way on other threads.
// In a forked child, a consumer inherited from the parent is forgotten, at
// its deletion or at exit: out of the registry, its implementation kept
// reachable in a list of the registry's and never touched again (no wait,
// no WARN).
// Locks: the registry's lock is a leaf (a fork takes it, the child makes it
// anew: ForkMutex); it is not held while the handler releases a consumer.
// That consumer's facade, destroyed meanwhile (a callback the release waits
// for may destroy it), waits for nothing: the handler frees the
// implementation once the release has ended.
#pragma once

namespace Tervane {
namespace Quillora {

class ZQConsumer;

class LiveConsumers {
public:
    // After the consumer's construction succeeded.
    static void add(ZQConsumer* consumer);
    // First thing in the facade's destructor. False when the exit handler
    // is releasing this consumer and waits for the calling thread (inside
    // one of its calls or on one of its threads, `waited_for`): the
    // implementation is then the handler's to free. Any other thread waits
    // until that release has ended, at most three times EXIT_CALLS_WAIT
    // (then false, noted as left running). True: the consumer left the registry
    // and its deletion is under way until deletion_ends.
    static bool remove(ZQConsumer* consumer, bool waited_for);
    // The end of a deletion that remove let go on (on whatever thread
    // finished it): the exit handler waits for those under way, at most
    // ZQConsumerImpl::EXIT_CALLS_WAIT.
    static void deletion_ends();
    // A deletion that found its consumer left running at exit notes it for
    // its thread; take_left_running reads and clears that note (the C
    // interface then keeps what the consumer's callbacks still use).
    static void note_left_running();
    static bool take_left_running();
    // The facade's destruction of a consumer made in another process (a
    // forked child's inherited one): leaves the registry, its implementation
    // forgotten.
    static void forget(ZQConsumer* consumer);
    // The exit handler; also callable directly (tests).
    static void shut_down_all();
};

}  // namespace Quillora
}  // namespace Tervane
