// A consumer and a forked child. The parent's consumer, which the child
// inherits without its threads, is refused at once by every call
// (ZQ_E_SHUTDOWN "Consumer made in another process"; an asynchronous call
// queues and arms nothing), and forgotten by its deletion and at exit:
// nothing of it is joined, closed, freed or waited for, also when the fork
// was made in its own event callback. The child's own consumer works as the
// parent's: the child's threads are served, and its data comes in as it
// arrives, not in batches of the message limit. Each child does only the
// work under test and reports by its exit status and its stderr (its WARN
// and ERROR records); the parent waits for it with a bound.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../channel_test_util.h"
#include "consumer_peer_fixture.h"
#include "qv_log_capture.h"
#include "qv_wait_child.h"
#include "vorn/log/vorn_Logger.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define QV_LEAK_CHECK 1
#endif

namespace {

// A child needs a parent whose threads are idle at the fork where it can:
// a lock of the sanitizers' allocator that one of them held would stay
// held in the child, where a new thread (or the leak check) takes it. A
// consumer's threads are idle soon after its construction.
void let_the_threads_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

// Set in a child about to call exit(): the parent's consumer threads held
// blocks on their stacks, which the child does not scan, so the leak
// checker at exit would report them (the forgotten consumer itself stays
// reachable: ForkedConsumerDeletion checks that).
std::atomic<bool> g_no_leak_check_at_exit{false};

}  // namespace

extern "C" int __lsan_is_turned_off() { return g_no_leak_check_at_exit.load() ? 1 : 0; }

namespace {

// ThreadSanitizer does not follow a child of a process with threads once
// the child starts threads of its own (they get the ids of the parent's
// threads, which it still lists), nor once the child's only thread is not
// the one the test started with and ends.
#if defined(__SANITIZE_THREAD__)
constexpr bool CHILD_THREADS_FOLLOWED = false;
#else
constexpr bool CHILD_THREADS_FOLLOWED = true;
#endif

using channel_test::LogLines;
using consumer_peer::ConsumerPeer;
using consumer_peer::MessageCounter;
using Tervane::Quillora::Error;
using Tervane::Quillora::Event;
using Tervane::Quillora::ZQConsumer;

constexpr int CHILD_LIMIT_MS = 30000;
const Error REFUSED(Error::ZQ_E_SHUTDOWN, "Consumer made in another process");
const char* const ASYNC_REFUSED = "Consumer made in another process: the call is refused";

// run_child with the child's WARN and ERROR records on its stderr, once
// the parent's threads have settled.
qv_test::ChildEnd in_child(const std::function<int()>& body) {
    let_the_threads_settle();
    return qv_test::run_child(
        [&] {
            vorn::Logger::set_log_sink(&qv_test::warnings_to_stderr_sink);
            return body();
        },
        CHILD_LIMIT_MS);
}

// exit() in the child, without the leak check (see above).
[[noreturn]] void exit_child(int code) {
    g_no_leak_check_at_exit = true;
    std::exit(code);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void ignore_message(const std::string&, MD::MD_Message&, void*) {}

// ---- exit --------------------------------------------------------------------------------

// Deletes its consumer in the STOP event's callback (the deletion is handed
// to a thread of its own, which waits for the callback) and holds the
// callback until told: meanwhile that deletion is under way.
struct DeletionUnderWay {
    ZQConsumer* consumer = nullptr;
    std::atomic<bool> deleted{false};
    std::atomic<bool> go_on{false};
    std::atomic<bool> returned{false};
    static void callback(const Event&, void* closure) {
        auto* self = static_cast<DeletionUnderWay*>(closure);
        delete self->consumer;
        self->deleted = true;
        while (!self->go_on.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        self->returned = true;
    }
};

// exit() in a child of a process with a live consumer, or with a consumer's
// deletion under way: the child has none of their threads, so its exit
// waits for none and logs no WARN.
TEST(ForkedConsumerExit, ChildExitsWithoutWaitingForTheParentsConsumer) {
    {
        SCOPED_TRACE("a live consumer");
        ZQConsumer live(0, 1);
        const qv_test::ChildEnd end = in_child([]() -> int { exit_child(0); });
        EXPECT_TRUE(end.ended) << end.err;
        EXPECT_EQ(end.code(), 0) << end.err;
        EXPECT_EQ(end.err.find("WARN"), std::string::npos);
        EXPECT_EQ(end.err, "");
    }
    {
        SCOPED_TRACE("a deletion under way");
        DeletionUnderWay doomed;
        doomed.consumer = new ZQConsumer(0, 1);
        doomed.consumer->event_cb(&DeletionUnderWay::callback, &doomed);
        doomed.consumer->stop_async();
        while (!doomed.deleted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const qv_test::ChildEnd end = in_child([]() -> int { exit_child(0); });
        doomed.go_on = true;
        while (!doomed.returned.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(end.ended) << end.err;
        EXPECT_EQ(end.code(), 0) << end.err;
        EXPECT_EQ(end.err, "");
    }
}

// ---- calls -------------------------------------------------------------------------------

// Every call on the parent's consumer returns at once in the child, even
// with time-outs off (a call queued for the missing command thread would
// wait for ever): an operation with the refusal, a query with its "not"
// value; an asynchronous one logs the refusal.
TEST(ForkedConsumerCalls, EveryCallOnTheParentsConsumerIsRefusedAtOnce) {
    ZQConsumer c(0, 1);
    c.timeout_sec(0);
    int fd = -1;
    ASSERT_EQ(Error::NoError, c.register_callback("A", &ignore_message, nullptr, fd));
    const qv_test::ChildEnd end = in_child([&] {
        std::string contents = "kept";
        int out_fd = 7;
        const std::vector<std::function<Error()>> operations = {
            [&] { return c.stop(); },
            [&] { return c.connect(); },
            [&] { return c.log_in(false); },
            [&] { return c.subscribe("A", ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE); },
            [&] { return c.request_file("field_map.txt", contents); },
            [&] { return c.register_callback("B", &ignore_message, nullptr, out_fd); },
            [&] { return c.get_notify_socket("A", out_fd); },
            [&] { return c.unregister_callback("A"); },
            [&] { return c.dispatch(0); },
            [&] { return c.dispatch_fd(fd); },
        };
        for (size_t i = 0; i < operations.size(); ++i)
            if (operations[i]() != REFUSED) return 10 + static_cast<int>(i);
        if (contents != "kept" || out_fd != 7) return 2;
        if (c.connected() || c.authenticated() || c.logged_in() || c.is_subscribed("A") ||
            c.timeout_sec() != 0 || c.get_dispatch_batch_limit() != 0 ||
            c.get_notify_queue_message_limit() != 0)
            return 3;
        c.stop_async();
        c.subscribe_async("A", ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE);
        return 0;
    });
    EXPECT_TRUE(end.ended) << "a call waited for a thread the child does not have";
    EXPECT_EQ(end.code(), 0) << end.err;
    EXPECT_EQ(count_of(end.err, ASYNC_REFUSED), 2u) << end.err;
    // The parent's consumer is untouched.
    EXPECT_EQ(Error::NoError, c.unregister_callback("A"));
}

// The asynchronous call in the child arms no timer: the parent's timers
// (here its latency report, every second) share their timer descriptor with
// the child's copy, so a timer armed there would hold the parent's back
// until its own expiry (the command's 12 s time-out).
TEST(ForkedConsumerCalls, AsynchronousCallArmsNothingThatHoldsTheParentBack) {
    LogLines log(vorn::VORN_LOG_INFO);
    ZQConsumer c(0, 1);
    c.timeout_sec(12);
    // The child tells it is there; the parent arms its report (which the
    // child's copy does not hold) and tells the child, which then calls.
    int forked[2], armed[2];
    ASSERT_EQ(0, ::pipe(forked));
    ASSERT_EQ(0, ::pipe(armed));
    std::thread parent([&] {
        char byte = 0;
        if (::read(forked[0], &byte, 1) != 1) return;
        c.enable_latency_tracking(1);
        if (::write(armed[1], &byte, 1) != 1) return;
    });
    const qv_test::ChildEnd end = in_child([&] {
        char byte = 0;
        if (::write(forked[1], &byte, 1) != 1 || ::read(armed[0], &byte, 1) != 1) return 2;
        c.stop_async();
        return 0;
    });
    parent.join();
    for (int fd : {forked[0], forked[1], armed[0], armed[1]}) ::close(fd);
    ASSERT_EQ(end.code(), 0) << end.err;
    const auto reports = [&] {
        size_t n = 0;
        for (const std::string& line : log.lines())
            n += line.find("Latencies (ms): ") != std::string::npos;
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (reports() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(reports(), 2u) << "the parent's one-second report was held back";
    c.disable_latency_tracking();
}

// ---- deletion ----------------------------------------------------------------------------

// Deleting the parent's consumer in the child returns and frees nothing of
// it (freeing would join threads, destroy conditions and close descriptors
// of the parent's): the leak checker finds it reachable, not leaked.
TEST(ForkedConsumerDeletion, DeletingTheParentsConsumerReturnsAndKeepsItReachable) {
    ZQConsumer* c = new ZQConsumer(0, 1);
    const qv_test::ChildEnd end = in_child([&] {
        delete c;
#if defined(QV_LEAK_CHECK)
        // Reports the blocks only the parent's threads held, too.
        __lsan_do_recoverable_leak_check();
#endif
        return 0;
    });
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.code(), 0) << end.err;
    // The implementation and all it holds were allocated in the facade's
    // constructor.
    EXPECT_EQ(end.err.find("ZQConsumer::ZQConsumer"), std::string::npos) << end.err;
    delete c;
}

// A pid names a process only while it lives. P makes a consumer and forks
// C, then ends; C, which never uses it, forks G with P's pid (forced through
// ns_last_pid). G's call on the consumer it inherited is refused at once, as
// in any child: it must not run on a consumer whose threads are gone.
TEST(ForkedConsumerPidReuse, GrandchildWithThePidOfItsEndedCreatorIsRefused) {
    if (!CHILD_THREADS_FOLLOWED) GTEST_SKIP() << "the child starts threads";
    const char* const last_pid = "/proc/sys/kernel/ns_last_pid";
    if (::access(last_pid, W_OK) != 0) GTEST_SKIP() << last_pid << " is not writable";
    int result[2];
    ASSERT_EQ(0, ::pipe(result));
    const pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
        ::close(result[0]);
        auto* c = new ZQConsumer(0, 1);
        c->timeout_sec(1);  // a call that runs waits for an engine that is gone
        let_the_threads_settle();
        const pid_t creator = ::getpid();
        if (::fork() == 0) {
            // C: waits until P is gone (reaped by the test), then forks G.
            while (::kill(creator, 0) == 0) ::usleep(1000);
            // Other processes of the machine fork too: some tries miss.
            char outcome = 'N';  // no fork got P's pid
            for (int attempt = 0; attempt < 200 && outcome == 'N'; ++attempt) {
                if (FILE* f = std::fopen(last_pid, "w")) {
                    std::fprintf(f, "%d", creator - 1);
                    std::fclose(f);
                }
                const pid_t g = ::fork();
                if (g == 0) {
                    if (::getpid() != creator) ::_exit(100);
                    ::_exit(c->stop() == REFUSED ? 0 : 1);
                }
                int status = 0;
                if (g < 0 || !qv_test::wait_child(g, CHILD_LIMIT_MS, &status))
                    outcome = 'H';
                else if (!WIFEXITED(status))
                    outcome = 'S';
                else if (WEXITSTATUS(status) != 100)
                    outcome = WEXITSTATUS(status) == 0 ? '0' : 'R';
            }
            (void)!::write(result[1], &outcome, 1);
            ::_exit(0);
        }
        ::_exit(0);  // P ends, and the consumer's threads
    }
    ::close(result[1]);
    int status = 0;
    ASSERT_TRUE(qv_test::wait_child(p, CHILD_LIMIT_MS, &status));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    char outcome = 'E';  // C wrote nothing
    pollfd pfd{result[0], POLLIN, 0};
    if (::poll(&pfd, 1, 60000) == 1) (void)!::read(result[0], &outcome, 1);
    ::close(result[0]);
    if (outcome == 'N') GTEST_SKIP() << "no fork got the ended process's pid";
    EXPECT_EQ('0', outcome) << "R: G's call ran; H: it hung; S: G died of a signal";
}

// ---- the child's own consumer ------------------------------------------------------------

// The child's threads reuse the ids of the parent's threads, among them the
// consumer's callback threads: the child's own consumer serves them all.
TEST(ForkedConsumerOwn, ChildsOwnConsumerServesEveryThreadOfTheChild) {
    if (!CHILD_THREADS_FOLLOWED) GTEST_SKIP() << "the child starts threads";
    ZQConsumer parents(0, 2);
    const qv_test::ChildEnd end = in_child([] {
        ZQConsumer mine(0, 1);
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; ++i)
            threads.emplace_back([&] {
                if (mine.stop() != Error::NoError) ++refused;
            });
        for (std::thread& t : threads) t.join();
        return refused.load() == 0 ? 0 : 4;
    });
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.code(), 0) << end.err;
}

// ---- against the feed peer -----------------------------------------------------------------

// A few messages a second on the subscribed topic: far fewer than the
// message limit (100) within the time limit (10 ms).
feed_peer::FeedPeerSettings slow_feed() {
    feed_peer::FeedPeerSettings s = ConsumerPeer::default_settings();
    s.bus.updates_per_second = 10;
    return s;
}
const std::string FX = "1|FX|";

// The child's own consumer gets a slow topic's messages as they come: the
// child makes the notify queues' timer thread of its own (the parent's,
// counted by the queues the child inherited, is not there). The feed peer
// runs in the child, so that the parent has no busy thread at the fork.
TEST(ForkedConsumerFeed, ChildsOwnConsumerGetsASlowTopicWithoutWaitingForAFullBatch) {
    if (!CHILD_THREADS_FOLLOWED) GTEST_SKIP() << "the child starts threads";
    ZQConsumer parents(0, 1);  // its notify queues are open
    const qv_test::ChildEnd end = in_child([] {
        ConsumerPeer cp(slow_feed(), 1);  // the child's own consumer
        MessageCounter got;
        if (cp.log_in() != Error::NoError || cp.count_messages(got, FX) != Error::NoError ||
            cp.consumer().subscribe(FX, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE) !=
                Error::NoError)
            return 5;
        // At this rate a full batch takes more than ten seconds.
        return cp.dispatch_until([&] { return got.total() >= 3; }, std::chrono::seconds(10)) ? 0
                                                                                             : 8;
    });
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.code(), 0) << end.err;
}

// The child's dispatch on the parent's consumer reads none of its
// descriptors, which it shares with the parent: the parent's callbacks go
// on receiving while the child calls it, and after.
TEST(ForkedConsumerFeed, ParentKeepsReceivingWhileTheChildDispatchesItsConsumer) {
    ConsumerPeer cp;
    ASSERT_EQ(Error::NoError, cp.log_in());
    MessageCounter got;
    ASSERT_EQ(Error::NoError, cp.count_messages(got, FX));
    ASSERT_EQ(Error::NoError,
              cp.consumer().subscribe(FX, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));
    ASSERT_TRUE(cp.dispatch_until([&] { return got.total() > 0; }));
    ZQConsumer& c = cp.consumer();
    std::atomic<bool> child_done{false};
    // The parent dispatches meanwhile on a thread of its own.
    std::thread parent([&] {
        while (!child_done.load()) c.dispatch(20);
    });
    const qv_test::ChildEnd end = in_child([&] {
        bool all_refused = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < until) {
            if (c.dispatch(50) != REFUSED) all_refused = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return all_refused ? 0 : 9;
    });
    child_done = true;
    parent.join();
    EXPECT_EQ(end.code(), 0) << end.err;
    const size_t at_end = got.total();
    EXPECT_TRUE(
        cp.dispatch_until([&] { return got.total() >= at_end + 10; }, std::chrono::seconds(10)))
        << "the parent's callback stopped receiving";
}

// Counts its messages and forks once, when told, in its first callback
// after that; the child goes back from the callback into the dispatch at
// once, the parent a little later.
struct ForkingCounter {
    MessageCounter counter;
    std::atomic<bool> fork_next{false};
    pid_t child = 0;
    static void callback(const std::string& topic, MD::MD_Message& message, void* closure) {
        auto* self = static_cast<ForkingCounter*>(closure);
        MessageCounter::callback(topic, message, &self->counter);
        if (!self->fork_next.exchange(false)) return;
        self->child = ::fork();
        if (self->child > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
};

// A message callback forks and the child goes back into the dispatch: the
// child's pass ends there, so it takes none of the parent's other ready
// callback queues (a wake-up byte it read first would be gone from the
// parent, whose queue would stay announced and never be read again).
TEST(ForkedConsumerFeed, ChildForkedInAMessageCallbackLeavesTheParentsOtherQueues) {
    ConsumerPeer cp;
    ASSERT_EQ(Error::NoError, cp.log_in());
    ForkingCounter first;
    MessageCounter second;
    int fd = -1;
    ZQConsumer& c = cp.consumer();
    ASSERT_EQ(Error::NoError, c.register_callback(FX, &ForkingCounter::callback, &first, fd));
    ASSERT_EQ(Error::NoError, cp.count_messages(second, "2|EQ|"));
    for (const std::string& topic : {FX, std::string("2|EQ|")})
        ASSERT_EQ(Error::NoError, c.subscribe(topic, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));
    ASSERT_TRUE(cp.dispatch_until([&] { return first.counter.total() > 0 && second.total() > 0; }));
    const pid_t parent = ::getpid();
    first.fork_next = true;
    // Both queues announced before each dispatch: the second is handled in
    // the pass after the first's callback.
    while (first.fork_next.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        c.dispatch(0);
        if (::getpid() != parent) std::_Exit(0);  // the child, back from its dispatch
    }
    ASSERT_GT(first.child, 0);
    int status = 0;
    EXPECT_TRUE(qv_test::wait_child(first.child, CHILD_LIMIT_MS, &status));
    const size_t at_end = second.total();
    EXPECT_TRUE(
        cp.dispatch_until([&] { return second.total() >= at_end + 10; }, std::chrono::seconds(10)))
        << "the parent's second callback stopped receiving";
}

// ---- a fork in the consumer's own event callback -------------------------------------------

// Forks in the first event's callback; the child checks the consumer (the
// parent's: refused, its deletion returns) and then exits or returns from
// the callback, into the consumer's event thread.
struct ForkInCallback {
    ZQConsumer* consumer = nullptr;
    bool exit_in_child = false;
    int err_fd = -1;  // the child's stderr
    std::atomic<pid_t> child{0};
    static void callback(const Event&, void* closure) {
        auto* self = static_cast<ForkInCallback*>(closure);
        if (self->child.load() != 0) return;
        const pid_t pid = ::fork();
        if (pid != 0) {
            self->child = pid;
            return;
        }
        ::dup2(self->err_fd, 2);
        vorn::Logger::set_log_sink(&qv_test::warnings_to_stderr_sink);
        if (self->consumer->stop() != REFUSED) std::_Exit(10);
        delete self->consumer;
        g_no_leak_check_at_exit = true;
        if (self->exit_in_child) std::exit(0);
        // Back on the event thread, the child's only thread: it ends, and
        // the child with it.
    }
};

TEST(ForkedConsumerInCallback, ChildForkedInTheEventCallbackEndsWithoutWaiting) {
    for (const bool exit_in_child : {true, false}) {
        SCOPED_TRACE(exit_in_child ? "exit() in the callback" : "back from the callback");
        if (!exit_in_child && !CHILD_THREADS_FOLLOWED) continue;  // the event thread ends last
        int fds[2];
        ASSERT_EQ(0, ::pipe(fds));
        ForkInCallback fork_in;
        fork_in.consumer = new ZQConsumer(0, 1);
        fork_in.consumer->timeout_sec(0);
        fork_in.exit_in_child = exit_in_child;
        fork_in.err_fd = fds[1];
        fork_in.consumer->event_cb(&ForkInCallback::callback, &fork_in);
        let_the_threads_settle();
        fork_in.consumer->stop_async();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fork_in.child.load() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(fds[1]);
        ASSERT_NE(fork_in.child.load(), 0);
        int status = 0;
        const bool ended = qv_test::wait_child(fork_in.child.load(), CHILD_LIMIT_MS, &status);
        std::string err;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) err.append(buf, static_cast<size_t>(n));
        ::close(fds[0]);
        EXPECT_TRUE(ended) << err;
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << err;
        EXPECT_EQ(err, "");
        delete fork_in.consumer;
    }
}

}  // namespace
