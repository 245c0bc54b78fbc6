// LiveConsumers: the consumers alive in the process and the exit handler
// that shuts them down. A consumer enters when its construction succeeded
// and leaves when its facade is destroyed; the first one registers the
// handler with atexit. At exit (exit() or a return from main) the handler
// releases every consumer still alive (ZQConsumerImpl::release_at_exit), so
// its threads are stopped and joined before the process's static objects
// go, the process-wide notify-queue timer thread with the last notify queue;
// the facade stays usable (its calls run nothing). A consumer whose release
// would wait for the exiting thread, or for a call of another thread beyond
// a short bound, is left running with a WARN line.
// Locks: the registry's lock is a leaf; it is not held while the handler
// releases a consumer, and that consumer's facade, destroyed meanwhile,
// waits for the release to end.
#pragma once

namespace Tervane {
namespace Quillora {

class ZQConsumer;

class LiveConsumers {
public:
    // After the consumer's construction succeeded.
    static void add(ZQConsumer* consumer);
    // First thing in the facade's destructor; returns once an exit handler
    // that is destroying this consumer has finished with it.
    static void remove(ZQConsumer* consumer);
    // The exit handler; also callable directly (tests).
    static void shut_down_all();
};

}  // namespace Quillora
}  // namespace Tervane
