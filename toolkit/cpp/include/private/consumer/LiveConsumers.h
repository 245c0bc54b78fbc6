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
// within the same bound, for deletions handed to threads of their own.
// Locks: the registry's lock is a leaf; it is not held while the handler
// releases a consumer. That consumer's facade, destroyed meanwhile (a
// callback the release waits for may destroy it), waits for nothing: the
// handler frees the implementation once the release has ended.
#pragma once

namespace Tervane {
namespace Quillora {

class ZQConsumer;

class LiveConsumers {
public:
    // After the consumer's construction succeeded.
    static void add(ZQConsumer* consumer);
    // First thing in the facade's destructor. False when the exit handler
    // is releasing this consumer at the moment: the implementation is then
    // the handler's to free.
    static bool remove(ZQConsumer* consumer);
    // Around a deletion handed to a thread of its own (the facade destroyed
    // inside one of its consumer's callbacks): the exit handler waits for
    // those under way, at most ZQConsumerImpl::EXIT_CALLS_WAIT.
    static void deletion_begins();
    static void deletion_ends();
    // The exit handler; also callable directly (tests).
    static void shut_down_all();
};

}  // namespace Quillora
}  // namespace Tervane
