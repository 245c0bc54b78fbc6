// A fork made in a logging callback on one of the consumer's own threads:
// the collector's poll thread (its line on messages that matched no
// callback) and the toolkit timer thread (the latency report). The child
// returns from the callback into that thread, which must end there: the
// parent's data and reports go on, and the child ends with its only thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "LogMessage.h"
#include "consumer_peer_fixture.h"
#include "qv_wait_child.h"

namespace {

// Set in a child before it goes back into the library's thread: the
// parent's consumer threads held blocks on their stacks, which the child
// does not scan, so the leak checker at its exit would report them.
std::atomic<bool> g_no_leak_check_at_exit{false};

}  // namespace

extern "C" int __lsan_is_turned_off() { return g_no_leak_check_at_exit.load() ? 1 : 0; }

namespace {

using consumer_peer::ConsumerPeer;
using consumer_peer::MessageCounter;
using Tervane::Quillora::Error;
using Tervane::Quillora::LogMessage;
using Tervane::Quillora::ZQConsumer;

// ThreadSanitizer does not follow a child whose only thread is not the one
// the test started with and ends.
#if defined(__SANITIZE_THREAD__)
constexpr bool CHILD_THREAD_FOLLOWED = false;
#else
constexpr bool CHILD_THREAD_FOLLOWED = true;
#endif

constexpr int CHILD_END_MS = 10000;
const auto WAIT = std::chrono::seconds(10);

// Forks once, in the parent, on the first log line holding `fork_on`; the
// child goes back into the thread that logged it. The parent counts the
// lines it sees after that.
struct ForkOnLine {
    static std::string fork_on;
    static pid_t parent;
    static std::atomic<pid_t> child;
    static std::atomic<int> after_fork;
    static void callback(const LogMessage* messages, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            if (::getpid() != parent) continue;
            if (messages[i].get_text().find(fork_on) == std::string::npos) continue;
            if (child.load() != 0) {
                ++after_fork;
                continue;
            }
            const pid_t pid = ::fork();
            if (pid == 0) {
                g_no_leak_check_at_exit = true;
                return;
            }
            child = pid;
        }
    }
    static void arm(const std::string& line) {
        fork_on = line;
        parent = ::getpid();
        child = 0;
        after_fork = 0;
        ZQConsumer::set_logging_callback(&ForkOnLine::callback);
    }
};
std::string ForkOnLine::fork_on;
pid_t ForkOnLine::parent = 0;
std::atomic<pid_t> ForkOnLine::child{0};
std::atomic<int> ForkOnLine::after_fork{0};

template <class Pred>
bool within(std::chrono::seconds limit, Pred pred) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
}

TEST(ConsumerForkOnThread, ForkOnThePollThreadLeavesTheParentsDataAndTheChildEnds) {
    if (!CHILD_THREAD_FOLLOWED) GTEST_SKIP() << "the child's only thread is not the test's";
    ConsumerPeer cp;
    ASSERT_EQ(Error::NoError, cp.log_in());
    ZQConsumer& c = cp.consumer();
    MessageCounter got;
    ASSERT_EQ(Error::NoError, cp.count_messages(got, "1|FX|"));
    ASSERT_EQ(Error::NoError, c.subscribe("1|FX|", ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));
    ASSERT_TRUE(cp.dispatch_until([&] { return got.total() > 0; }));
    // A topic without a callback: its messages are dropped, and the poll
    // thread logs them once their burst is over.
    ForkOnLine::arm("matched no callback");
    ZQConsumer::enable_verbose_logging();
    ASSERT_EQ(Error::NoError, c.subscribe("2|EQ|", ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE));
    cp.dispatch_until([] { return false; }, std::chrono::milliseconds(500));
    ASSERT_EQ(Error::NoError, c.unsubscribe("2|EQ|"));
    const bool forked = cp.dispatch_until([] { return ForkOnLine::child.load() != 0; },
                                          std::chrono::milliseconds(15000));
    ZQConsumer::disable_verbose_logging();
    ZQConsumer::set_logging_callback(nullptr);
    ASSERT_TRUE(forked);
    int status = 0;
    EXPECT_TRUE(qv_test::wait_child(ForkOnLine::child.load(), CHILD_END_MS, &status))
        << "the child runs the parent's poll thread";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const size_t at_end = got.total();
    EXPECT_TRUE(cp.dispatch_until([&] { return got.total() >= at_end + 10; }, WAIT))
        << "the parent's data stopped";
}

TEST(ConsumerForkOnThread, ForkOnTheTimerThreadLeavesTheParentsReportsAndTheChildEnds) {
    if (!CHILD_THREAD_FOLLOWED) GTEST_SKIP() << "the child's only thread is not the test's";
    ZQConsumer c(0, 1);
    ForkOnLine::arm("Latencies");
    c.enable_latency_tracking(1);
    const bool forked = within(WAIT, [] { return ForkOnLine::child.load() != 0; });
    // Once a second.
    const bool reported = within(WAIT, [] { return ForkOnLine::after_fork.load() >= 3; });
    int status = 0;
    const bool ended =
        forked && qv_test::wait_child(ForkOnLine::child.load(), CHILD_END_MS, &status);
    c.disable_latency_tracking();
    ZQConsumer::set_logging_callback(nullptr);
    ASSERT_TRUE(forked);
    EXPECT_TRUE(ended) << "the child runs the parent's timers";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(reported) << "the parent's reports stopped";
}

}  // namespace
