// Dispatcher: handler order, table changes from inside handlers, time-out on
// an empty table, dispatch from several threads serialised, a nested
// dispatch refused, removals during a pass (from a handler, from another
// thread, with the descriptor number reused) and many descriptors of which
// few are ready.
#include "private/delivery/Dispatcher.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

using namespace Tervane::Quillora;

namespace {
// A pipe whose read end is readable once a byte was written.
struct Pipe {
    int fds[2];
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fd() const { return fds[0]; }
    void signal() { EXPECT_EQ(::write(fds[1], "x", 1), 1); }
};
}  // namespace

TEST(Dispatcher, EmptyTableTimesOut) {
    Dispatcher d;
    EXPECT_EQ(d.dispatch(20), Error::NoError);
    EXPECT_EQ(d.size(), 0u);
}

TEST(Dispatcher, HandlersRunInAdditionOrder) {
    Dispatcher d;
    Pipe a, b;
    std::vector<int> order;
    auto handler = [&](int fd) {
        order.push_back(fd);
        return Error::NoError;
    };
    EXPECT_TRUE(d.add_fd(b.fd(), handler));
    EXPECT_TRUE(d.add_fd(a.fd(), handler));
    EXPECT_FALSE(d.add_fd(a.fd(), handler));
    EXPECT_EQ(d.size(), 2u);
    a.signal();
    b.signal();
    EXPECT_EQ(d.dispatch(1000), Error::NoError);
    EXPECT_EQ(order, (std::vector<int>{b.fd(), a.fd()}));
    EXPECT_TRUE(d.remove_fd(b.fd()));
    EXPECT_FALSE(d.remove_fd(b.fd()));
    EXPECT_EQ(d.size(), 1u);
}

TEST(Dispatcher, HandlersChangeTheTableForTheNextDispatch) {
    Dispatcher d;
    Pipe self, added;
    int self_calls = 0, added_calls = 0;
    self.signal();
    added.signal();
    d.add_fd(self.fd(), [&](int fd) {
        ++self_calls;
        d.remove_fd(fd);
        d.add_fd(added.fd(), [&](int) {
            ++added_calls;
            return Error::NoError;
        });
        return Error(Error::ZQ_E_UNKNOWN, "ignored");
    });
    EXPECT_EQ(d.dispatch(1000), Error::NoError);
    EXPECT_EQ(self_calls, 1);
    EXPECT_EQ(added_calls, 0);  // not in this pass
    EXPECT_EQ(d.dispatch(1000), Error::NoError);
    EXPECT_EQ(self_calls, 1);
    EXPECT_EQ(added_calls, 1);
}

TEST(Dispatcher, ConcurrentDispatchesAreSerialisedWhileTheTableChanges) {
    // Two dispatching threads and a third that keeps changing the table:
    // every poll copy stays with its thread, handlers never overlap.
    Dispatcher d;
    std::vector<std::unique_ptr<Pipe>> pipes;
    for (int i = 0; i < 8; ++i) {
        pipes.push_back(std::make_unique<Pipe>());
        pipes.back()->signal();  // stays readable: handlers never read
    }
    std::atomic<int> inside{0}, overlaps{0}, calls{0};
    auto handler = [&](int) {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
        calls.fetch_add(1);
        return Error::NoError;
    };
    std::atomic<bool> stop{false};
    auto dispatching = [&] {
        while (!stop.load()) EXPECT_EQ(d.dispatch(5), Error::NoError);
    };
    std::thread a(dispatching), b(dispatching);
    for (int round = 0; round < 300; ++round) {
        for (auto& p : pipes) d.add_fd(p->fd(), handler);
        for (auto& p : pipes) d.remove_fd(p->fd());
    }
    for (auto& p : pipes) d.add_fd(p->fd(), handler);
    while (calls.load() < 1000) std::this_thread::yield();
    stop.store(true);
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(Dispatcher, SecondThreadWaitsItsTurnWithinItsTimeOut) {
    Dispatcher d;
    Pipe p;
    p.signal();
    std::promise<void> entered, release;
    std::shared_future<void> released(release.get_future());
    int calls = 0;
    d.add_fd(p.fd(), [&](int) {
        if (++calls == 1) {
            entered.set_value();
            released.wait();  // the first dispatch holds its turn
        }
        return Error::NoError;
    });
    std::thread first([&] { EXPECT_EQ(d.dispatch(1000), Error::NoError); });
    entered.get_future().wait();
    EXPECT_EQ(d.dispatch(20), Error::NoError);  // returns, no handler run
    EXPECT_EQ(d.dispatch(0), Error::NoError);
    EXPECT_EQ(calls, 1);
    release.set_value();
    first.join();
    EXPECT_EQ(d.dispatch(1000), Error::NoError);  // its turn now
    EXPECT_EQ(calls, 2);
}

TEST(Dispatcher, DispatchFromAHandlerIsRefused) {
    Dispatcher d;
    Pipe p;
    p.signal();
    Error nested;
    d.add_fd(p.fd(), [&](int fd) {
        nested = d.dispatch(0);
        d.remove_fd(fd);
        return Error::NoError;
    });
    EXPECT_EQ(d.dispatch(1000), Error::NoError);
    EXPECT_EQ(nested, Error(Error::ZQ_E_INVAL, "Dispatch called from within a dispatch callback"));
    EXPECT_EQ(d.dispatch(0), Error::NoError);  // the thread may dispatch again afterwards
}

TEST(Dispatcher, HandlerRemovedDuringThePassIsNotCalled) {
    // Both readable; the first handler removes the second, once from its own
    // thread and once through another thread it waits for.
    for (bool from_other_thread : {false, true}) {
        SCOPED_TRACE(from_other_thread ? "another thread" : "a handler");
        Dispatcher d;
        Pipe first, second;
        first.signal();
        second.signal();
        int first_calls = 0, second_calls = 0;
        bool removed = false;
        d.add_fd(first.fd(), [&](int) {
            ++first_calls;
            if (from_other_thread)
                std::thread([&] { removed = d.remove_fd(second.fd()); }).join();
            else
                removed = d.remove_fd(second.fd());
            return Error::NoError;
        });
        d.add_fd(second.fd(), [&](int) {
            ++second_calls;
            return Error::NoError;
        });
        EXPECT_EQ(d.dispatch(1000), Error::NoError);
        EXPECT_TRUE(removed);
        EXPECT_EQ(first_calls, 1);
        EXPECT_EQ(second_calls, 0);
        EXPECT_EQ(d.size(), 1u);
    }
}

TEST(Dispatcher, ReusedDescriptorNumberGetsOnlyItsOwnReadiness) {
    // The old descriptor was readable when the wait returned; a handler of
    // the same pass removes and closes it, and a fresh, empty pipe takes its
    // number. Neither handler runs for the old readiness.
    Dispatcher d;
    Pipe first;
    auto old_pipe = std::make_unique<Pipe>();
    const int number = old_pipe->fd();
    first.signal();
    old_pipe->signal();
    std::unique_ptr<Pipe> new_pipe;
    int old_calls = 0;
    std::vector<int> new_calls;
    d.add_fd(first.fd(), [&](int fd) {
        d.remove_fd(fd);
        EXPECT_TRUE(d.remove_fd(number));
        old_pipe.reset();
        new_pipe = std::make_unique<Pipe>();
        EXPECT_TRUE(d.add_fd(new_pipe->fd(), [&](int fd2) {
            new_calls.push_back(fd2);
            return Error::NoError;
        }));
        return Error::NoError;
    });
    d.add_fd(number, [&](int) {
        ++old_calls;
        return Error::NoError;
    });
    EXPECT_EQ(d.dispatch(1000), Error::NoError);
    ASSERT_EQ(new_pipe->fd(), number);  // the lowest free number came back
    EXPECT_EQ(d.dispatch(0), Error::NoError);
    EXPECT_EQ(old_calls, 0);
    EXPECT_TRUE(new_calls.empty());
    new_pipe->signal();
    EXPECT_EQ(d.dispatch(1000), Error::NoError);
    EXPECT_EQ(old_calls, 0);
    EXPECT_EQ(new_calls, std::vector<int>{number});
}

TEST(Dispatcher, ManyDescriptorsOnlyTheReadyOnesAreCalled) {
    // Counters that stay readable once written: each dispatch must call
    // exactly the readable ones, once each, in the order they were added.
    struct DispatcherCounter {
        int fd = ::eventfd(0, EFD_CLOEXEC);
        ~DispatcherCounter() { ::close(fd); }
        void signal() const {
            const uint64_t one = 1;
            EXPECT_EQ(::write(fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
        }
    };
    const size_t count = 3000;
    Dispatcher d;
    std::vector<DispatcherCounter> counters(count);
    std::vector<int> calls;
    for (size_t i = count; i-- > 0;) {  // added last to first
        ASSERT_GE(counters[i].fd, 0);
        ASSERT_TRUE(d.add_fd(counters[i].fd, [&calls](int fd) {
            calls.push_back(fd);
            return Error::NoError;
        }));
    }
    EXPECT_EQ(d.size(), count);
    EXPECT_EQ(d.dispatch(0), Error::NoError);
    EXPECT_TRUE(calls.empty());

    // Readable sets grow: one in the middle, then the first and last added,
    // then all of them.
    const std::vector<std::vector<size_t>> rounds = {{1234}, {0, count - 1}, {}};
    std::set<size_t> readable;
    for (size_t round = 0; round < rounds.size(); ++round) {
        SCOPED_TRACE(round);
        if (round + 1 == rounds.size())
            for (size_t i = 0; i < count; ++i) readable.insert(i);
        else
            readable.insert(rounds[round].begin(), rounds[round].end());
        for (size_t i : readable) counters[i].signal();
        std::vector<int> expected;
        for (auto it = readable.rbegin(); it != readable.rend(); ++it)
            expected.push_back(counters[*it].fd);
        calls.clear();
        EXPECT_EQ(d.dispatch(1000), Error::NoError);
        EXPECT_EQ(calls, expected);
    }
}
