// LiveConsumers: the consumers alive in the process and the exit handler
// that shuts them down. A consumer enters when its construction succeeded
// and leaves when its facade is destroyed; the first one registers the
// handler with atexit. At exit (exit() or a return from main) the handler
// destroys the implementation of every consumer still alive, so its threads
// are stopped and joined before the process's static objects go, the
// process-wide notify-queue timer thread with the last notify queue. When
// the exit comes from a consumer's event callback, or from a logging
// callback on its heartbeat, poll or recovery retry thread, that consumer is
// destroyed too and the exiting thread is left to end with the process; one
// whose command, channel, monitor, timer or renewal thread exits (a logging
// callback) is left running with a WARN line, since its destruction would
// wait for that thread or for a lock it holds.
// Locks: the registry's lock is a leaf (the handler logs under it); it is
// not held while the handler destroys a consumer, and that consumer's facade,
// destroyed meanwhile, waits for the handler and then finds it empty.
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
