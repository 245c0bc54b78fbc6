// The logger's wait at a normal exit (exit() on any thread, or a return from
// main): the exiting thread lets the writer thread write the records queued
// before the wait began, for as long as the writer makes progress, within
// the exit bound; then the exit goes on, with the writer still running.
//
// Owns: the atexit handler and its registration.
// Threads: the exiting thread.
// Must not: take vorn_global_lock_r, vorn_logger_lock or the queue's mutex
// (the exiting thread may hold any of them, and a stuck writer may hold
// vorn_logger_lock for ever); wait on the queue's condition (its one wake-up
// belongs to the writer); stop or join the writer; wait on the writer's own
// thread; log (a line would queue behind the records waited for).
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "vorn/logwrite/internal/vorn_LoggerState.h"
#include "vorn/sys/internal/vorn_ExitWait.h"

namespace vorn {
namespace Detail {

namespace {

// A writer that has handed no batch to its sink and landed no byte through
// the default sink for this long is taken as stuck: in a write to a full pipe
// nobody reads or to a hung file system, or in a sink waiting for a lock the
// exiting thread holds. A slow reader still landing bytes within one long
// batch is progress.
constexpr int64_t kStallMs = 1000;

int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Naps (1 ms) between looks at the writer's count of written records and
// the bytes the default sink landed on the writer's thread, on the monotonic clock. The
// writer is not told: with records queued it is awake, or napping at most a millisecond, or
// signalled by their producer. Nothing is waited for on the writer's own thread (an exit from its
// sink: the writer cannot write while it runs the exit), nor without a published writer (a
// synchronous log, a closed one, a forked child that has not started its own, a writer let go by a
// bounded stop).
void wait_for_writer_at_exit() {
    const int64_t start = monotonic_ms();
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kStallMs / 1000;
    const std::shared_ptr<const LogWriterProgress> progress = logger_writer_progress(until);
    if (!progress) return;
    const uint64_t target = progress->queued.load(std::memory_order_acquire);
    uint64_t written = progress->written.load(std::memory_order_acquire);
    uint64_t landed = progress->landed.load(std::memory_order_relaxed);
    int64_t last_step = monotonic_ms();
    while (written < target) {
        const int64_t now = monotonic_ms();
        if (now - last_step >= kStallMs || now - start >= exit_wait::kSeconds * 1000) return;
        const timespec nap{0, 1000000};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &nap, nullptr);
        const uint64_t w = progress->written.load(std::memory_order_acquire);
        const uint64_t l = progress->landed.load(std::memory_order_relaxed);
        if (w != written || l != landed) {
            written = w;
            landed = l;
            last_step = monotonic_ms();
        }
    }
}

}  // namespace

// Registered at the first start of a writer, not at load: exit() runs its
// handlers and the static destructors in the reverse order of their
// registration, so the wait runs before the library's own clean-ups at exit
// (its load-time objects, vorn_LoadOrder.h, registered at load: the network
// thread a log shipper posts through, for one) and before the static objects
// built until then go (a sink's own state among them). Handlers registered
// later (a consumer's release) run before it. A forked child inherits it.
void logger_register_exit_wait() {
    static bool s_registered = false;  // under vorn_logger_lock
    if (!s_registered) s_registered = std::atexit(&wait_for_writer_at_exit) == 0;
}

}  // namespace Detail
}  // namespace vorn
