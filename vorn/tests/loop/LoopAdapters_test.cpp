// Typed socket and timer adapters of both loop generations over loopback
// socket pairs: registration reuse, clearing and closing from inside member
// functions, descriptor ownership, timer replacement, the rate-limited
// warnings of mismatched timer calls, idle adapters (cleared or refused)
// outliving their loop and a locking loop's timer cleared from another thread
// while it is set or refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/loop/vorn_Selector2.h"

namespace {

using qv_test::Fd;
using vorn::Selector;
using vorn::Selector2;
using vorn::sys_socket_t;
using vorn::sys_time_t;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The object an adapter serves: records which member function ran.
template <class L>
struct Owner {
    typedef typename L::template Socket<Owner> Sock;
    typedef typename L::template Timer<Owner> Tim;

    Owner(L* loop, int fd) : sock(this, fd, loop), timer(this, loop) {}

    void on_read_a(sys_time_t, void* cl) { calls.push_back(std::string("read-a:") + tag(cl)); }
    void on_read_b(sys_time_t, void* cl) { calls.push_back(std::string("read-b:") + tag(cl)); }
    void on_write_close(sys_time_t, void*) {
        calls.push_back("write-close");
        sock.close();
    }
    void on_tick(sys_time_t, int, void*) {
        calls.push_back("tick");
        if (reset_in_tick) {
            reset_in_tick = false;
            EXPECT_EQ(0, timer.set(40, &Owner::on_tick, nullptr));
        }
    }
    static const char* tag(void* cl) { return cl != nullptr ? static_cast<const char*>(cl) : "-"; }
    // The loop-facing timer call, as the loop would make it.
    static void expire(unsigned tid, void* closure) { Tim::on_expiry(tid, closure, 0, 0); }

    std::vector<std::string> calls;
    bool reset_in_tick = false;
    Sock sock;
    Tim timer;
};

struct Pair {
    Fd a, b;
    Pair() {
        int sv[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        a.reset(sv[0]);
        b.reset(sv[1]);
    }
};

template <class L>
class Adapters : public ::testing::Test {};
typedef ::testing::Types<Selector2, Selector> Loops;
TYPED_TEST_SUITE(Adapters, Loops);

TYPED_TEST(Adapters, SettingReadTwiceRegistersOnceAndCallsTheSecondFunction) {
    TypeParam loop(false);
    Pair p;
    Owner<TypeParam> o(&loop, p.a.release());
    EXPECT_EQ(0, o.sock.set_read(&Owner<TypeParam>::on_read_a, const_cast<char*>("1")));
    EXPECT_EQ(0, o.sock.set_read(&Owner<TypeParam>::on_read_b, const_cast<char*>("2")));
    EXPECT_TRUE(loop.is_read_notify_set(o.sock));
    ASSERT_EQ(1, ::write(p.b.get(), "x", 1));
    EXPECT_EQ(0, loop.dispatch(2000, nullptr));
    EXPECT_EQ(std::vector<std::string>{"read-b:2"}, o.calls);
    void* cl = nullptr;
    o.sock.clear_read(&cl);
    EXPECT_STREQ("2", static_cast<const char*>(cl));
    EXPECT_FALSE(loop.is_read_notify_set(o.sock));
}

TYPED_TEST(Adapters, ClearingReportsClosuresAndAnEmptyAdapterRefusesToRegister) {
    TypeParam loop(false);
    Pair p;
    Owner<TypeParam> o(&loop, p.a.release());
    void* rcl = &rcl;
    o.sock.clear_read(&rcl);
    EXPECT_EQ(nullptr, rcl);
    ASSERT_EQ(0, o.sock.set_read(&Owner<TypeParam>::on_read_a, const_cast<char*>("r")));
    ASSERT_EQ(0, o.sock.set_write(&Owner<TypeParam>::on_write_close, const_cast<char*>("w")));
    void* wcl = nullptr;
    o.sock.clear(&rcl, &wcl);
    EXPECT_STREQ("r", static_cast<const char*>(rcl));
    EXPECT_STREQ("w", static_cast<const char*>(wcl));
    EXPECT_FALSE(o.sock.is_read_set());
    EXPECT_FALSE(o.sock.is_write_set());
    EXPECT_TRUE(loop.is_empty());

    Owner<TypeParam> empty(&loop, -1);
    EXPECT_EQ(22, empty.sock.set_read(&Owner<TypeParam>::on_read_a, nullptr));
    EXPECT_FALSE(empty.sock.is_read_set());
}

TYPED_TEST(Adapters, RegistrationRefusedByTheLoopLeavesTheDirectionUnset) {
    TypeParam loop(false);
    Pair p;
    ASSERT_EQ(0, loop.add_read_notify(
                     p.a.get(), [](sys_socket_t, sys_time_t, void*) {}, nullptr));
    Owner<TypeParam> o(&loop, p.a.get());
    EXPECT_EQ(17, o.sock.set_read(&Owner<TypeParam>::on_read_a, const_cast<char*>("x")));
    EXPECT_FALSE(o.sock.is_read_set());
    EXPECT_EQ(nullptr, o.sock.get_read_closure());
    loop.remove(p.a.get());
    o.sock.release();
}

TYPED_TEST(Adapters, AttachReleaseAndCloseOwnTheDescriptor) {
    TypeParam loop(false);
    Pair p, q;
    const int first = p.a.release();
    {
        Owner<TypeParam> o(&loop, first);
        ASSERT_EQ(0, o.sock.set_read(&Owner<TypeParam>::on_read_a, nullptr));
        o.sock.attach(first);  // the same descriptor stays open
        EXPECT_TRUE(is_open(first));
        EXPECT_FALSE(o.sock.is_read_set());
        EXPECT_FALSE(loop.is_read_notify_set(first));

        const int second = q.a.release();
        ASSERT_EQ(0, o.sock.set_write(&Owner<TypeParam>::on_write_close, nullptr));
        o.sock.attach(second);  // a different one: the old one is closed
        EXPECT_FALSE(is_open(first));
        EXPECT_TRUE(loop.is_empty());
        EXPECT_EQ(second, static_cast<sys_socket_t>(o.sock));

        EXPECT_EQ(second, o.sock.release());
        EXPECT_FALSE(o.sock.valid());
        EXPECT_TRUE(o.sock.empty());
        EXPECT_TRUE(is_open(second));
        o.sock.attach(second);
        o.sock.close();
        EXPECT_FALSE(is_open(second));
        EXPECT_EQ(-1, static_cast<sys_socket_t>(o.sock));
    }
    Pair r;
    const int kept = r.a.get();
    {
        Owner<TypeParam> o(&loop, kept);
        o.sock.release();
    }  // an empty adapter closes nothing
    EXPECT_TRUE(is_open(kept));
}

TYPED_TEST(Adapters, WriteFunctionThatClosesTheAdapterEndsItsCallsForThePass) {
    TypeParam loop(false);
    Pair p;
    Owner<TypeParam> o(&loop, p.a.release());
    ASSERT_EQ(0, o.sock.set_read(&Owner<TypeParam>::on_read_a, nullptr));
    ASSERT_EQ(0, o.sock.set_write(&Owner<TypeParam>::on_write_close, nullptr));
    ASSERT_EQ(1, ::write(p.b.get(), "x", 1));
    EXPECT_EQ(0, loop.dispatch(2000, nullptr));
    EXPECT_EQ(std::vector<std::string>{"write-close"}, o.calls);
    EXPECT_TRUE(o.sock.empty());
    EXPECT_TRUE(loop.is_empty());
}

TYPED_TEST(Adapters, SocketWithoutALoopUsesTheDefaultLoop) {
    Owner<TypeParam> o(nullptr, -1);
    EXPECT_EQ(TypeParam::get_default(), o.sock.get_selector());
    EXPECT_EQ(TypeParam::get_default(), o.timer.get_selector());
}

TYPED_TEST(Adapters, TimerSetFromItsOwnFunctionReplacesTheTimer) {
    TypeParam loop(false);
    Owner<TypeParam> o(&loop, -1);
    o.reset_in_tick = true;
    ASSERT_EQ(0, o.timer.set(0, &Owner<TypeParam>::on_tick, nullptr));
    EXPECT_TRUE(o.timer.is_set());
    // The period-0 timer would run again in the same pass; replaced, it waits 40 ms.
    EXPECT_EQ(0, loop.dispatch(0, nullptr));
    EXPECT_EQ(std::vector<std::string>{"tick"}, o.calls);
    const auto start = std::chrono::steady_clock::now();
    while (o.calls.size() < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        loop.dispatch(1000, nullptr);
    EXPECT_EQ(2u, o.calls.size());
    void* cl = &cl;
    o.timer.clear(&cl);
    EXPECT_EQ(nullptr, cl);
    EXPECT_FALSE(o.timer.is_set());
    EXPECT_TRUE(loop.is_empty());
}

// A refused set stops the timer and keeps its closure; clear drops it.
TYPED_TEST(Adapters, TimerWithoutAFunctionIsRefusedAndStopped) {
    TypeParam loop(false);
    Owner<TypeParam> o(&loop, -1);
    char c[] = "c";
    ASSERT_EQ(0, o.timer.set(1000, &Owner<TypeParam>::on_tick, c));
    EXPECT_EQ(c, o.timer.get_closure());
    EXPECT_EQ(vorn::RT_E_INVAL, o.timer.set(1000, nullptr, nullptr));
    EXPECT_EQ(-59, vorn::RT_E_INVAL);
    EXPECT_FALSE(o.timer.is_set());
    EXPECT_TRUE(loop.is_empty());
    EXPECT_EQ(c, o.timer.get_closure());
    void* reported = nullptr;
    o.timer.clear(&reported);
    EXPECT_EQ(c, reported);
    EXPECT_EQ(nullptr, o.timer.get_closure());
}

// Set, then idle (cleared, or refused for a null member function), then
// the loop goes: the owner's idle adapters make no loop call when they are
// cleared again or destroyed, in both modes (ASan sees any touch of the
// freed loop); a refused timer still hands over the closure it kept.
TYPED_TEST(Adapters, IdleAdaptersOutliveTheirLoop) {
    char kept[] = "kept";
    for (const bool locking : {false, true}) {
        for (const bool refused : {false, true}) {
            SCOPED_TRACE(std::string(locking ? "locking loop, " : "non-locking loop, ") +
                         (refused ? "refused set" : "cleared"));
            Pair p;
            TypeParam* loop = new TypeParam(locking);
            Owner<TypeParam>* o = new Owner<TypeParam>(loop, p.a.release());
            ASSERT_EQ(0, o->timer.set(1000, &Owner<TypeParam>::on_tick, kept));
            ASSERT_EQ(0, o->sock.set_read(&Owner<TypeParam>::on_read_a, nullptr));
            if (refused)
                EXPECT_EQ(vorn::RT_E_INVAL, o->timer.set(1000, nullptr, nullptr));
            else
                o->timer.clear(nullptr);
            o->sock.clear(nullptr, nullptr);
            delete loop;
            EXPECT_EQ(refused ? kept : nullptr, o->timer.get_closure());
            void* cl = &cl;
            o->timer.clear(&cl);
            EXPECT_EQ(refused ? kept : nullptr, cl);
            EXPECT_EQ(nullptr, o->timer.get_closure());
            EXPECT_FALSE(o->timer.is_set());
            delete o;
        }
    }
}

TYPED_TEST(Adapters, MismatchedTimerCallsWarnAtMostTenTimesPerKey) {
    TypeParam loop(false);
    Owner<TypeParam> o(&loop, -1);
    ASSERT_EQ(0, o.timer.set(60000, &Owner<TypeParam>::on_tick, nullptr));  // id 0
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    for (int i = 0; i < 12; ++i) Owner<TypeParam>::expire(7, &o.timer);
    ASSERT_EQ(11u, log.lines().size());
    std::ostringstream object;
    object << std::hex << static_cast<const void*>(&o);
    EXPECT_EQ("Wrong callback for timer: 0, tid: 7, object: 0x" + object.str() + ", cb: 0x1",
              log.lines()[0]);
    EXPECT_EQ("Supressing future occurances of this statement; key=[0] limit=[10]",
              log.lines()[10]);
    EXPECT_TRUE(o.calls.empty());

    log.clear();
    Owner<TypeParam>::expire(3, nullptr);
    Owner<TypeParam>::expire(~0u, &o.timer);
    ASSERT_EQ(2u, log.lines().size());
    EXPECT_EQ("Empty closure for timer tid: 3", log.lines()[0]);
    const bool current = std::is_same<TypeParam, Selector2>::value;
    EXPECT_EQ(current ? "Invalid id" : "Invalid timer id", log.lines()[1]);

    // The matching call runs the member function.
    Owner<TypeParam>::expire(0, &o.timer);
    EXPECT_EQ(std::vector<std::string>{"tick"}, o.calls);
}

// A loop that answers add_timer as the test tells it: an error, or success
// with or without an id.
struct ScriptedLoop {
    int add_result = 0;
    bool gives_id = true;
    int removed = 0;
    mutable int locks = 0;
    void lock() const { ++locks; }
    void unlock() const {}
    bool always_locks() const { return false; }
    static ScriptedLoop* get_default() { return nullptr; }
    int add_timer(unsigned, vorn::TimerManager::TimerCB, void*, unsigned* id) {
        if (add_result == 0 && gives_id) *id = 5;
        return add_result;
    }
    int remove_timer(unsigned) {
        ++removed;
        return 0;
    }
};

struct Ticker {
    void tick(sys_time_t, int, void*) {}
};

}  // namespace

namespace vorn {
namespace detail {
template <>
struct LoopAdapterTexts<ScriptedLoop> {
    static const char* invalid_timer_id() { return "Invalid id"; }
};
}  // namespace detail
}  // namespace vorn

namespace {

// A loop that reports success without an id refuses the timer with
// RT_E_NO_SERV: stopped and idle (clear and destruction make no loop call),
// closure kept. A loop's own error drops it.
TEST(TimerAdapter, LoopWithoutAnIdKeepsTheClosureALoopErrorDropsIt) {
    ScriptedLoop loop;
    Ticker t;
    char first[] = "first";
    int locks = 0;
    {
        vorn::detail::LoopTimer<ScriptedLoop, Ticker> timer(&t, &loop);
        ASSERT_EQ(0, timer.set(100, &Ticker::tick, first));
        EXPECT_TRUE(timer.is_set());
        loop.gives_id = false;
        EXPECT_EQ(vorn::RT_E_NO_SERV, timer.set(200, &Ticker::tick, nullptr));
        EXPECT_EQ(-52, vorn::RT_E_NO_SERV);
        EXPECT_EQ(1, loop.removed);
        EXPECT_FALSE(timer.is_set());
        EXPECT_EQ(first, timer.get_closure());
        locks = loop.locks;
        void* cl = nullptr;
        timer.clear(&cl);
        EXPECT_EQ(first, cl);
        EXPECT_EQ(nullptr, timer.get_closure());
        EXPECT_EQ(locks, loop.locks);
        // Refused again: the cleared closure stays forgotten.
        EXPECT_EQ(vorn::RT_E_NO_SERV, timer.set(200, &Ticker::tick, first));
        EXPECT_EQ(nullptr, timer.get_closure());
        locks = loop.locks;
    }
    EXPECT_EQ(locks, loop.locks);  // the destructor made no loop call
    EXPECT_EQ(1, loop.removed);

    vorn::detail::LoopTimer<ScriptedLoop, Ticker> timer(&t, &loop);
    loop.gives_id = true;
    ASSERT_EQ(0, timer.set(100, &Ticker::tick, first));
    loop.add_result = 24;
    EXPECT_EQ(24, timer.set(300, &Ticker::tick, first));
    EXPECT_FALSE(timer.is_set());
    EXPECT_EQ(nullptr, timer.get_closure());
}

}  // namespace

// A locking loop on its own thread re-arms a timer from its tick while
// another thread clears and sets it: any thread of a locking loop may, and
// each call is bracketed by the loop's lock (ThreadSanitizer sees a read
// outside it).
struct RearmingTicker {
    explicit RearmingTicker(Selector* loop) : timer(this, loop) {}
    void on_tick(sys_time_t, int, void*) { timer.set(1, &RearmingTicker::on_tick, nullptr); }
    Selector::Timer<RearmingTicker> timer;
};

TEST(AdaptersLocking, ClearFromAnotherThreadWhileTheLoopRearms) {
    Selector loop(true);
    RearmingTicker t(&loop);
    ASSERT_EQ(0, t.timer.set(1, &RearmingTicker::on_tick, nullptr));
    std::atomic<bool> stop{false};
    std::thread runner([&] {
        int code = 0;
        loop.set_thread_owner(pthread_self());
        while (!stop) loop.dispatch(1, &code);
    });
    for (int i = 0; i < 2000; ++i) {
        t.timer.clear(nullptr);
        t.timer.set(1, &RearmingTicker::on_tick, nullptr);
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    runner.join();
    t.timer.clear(nullptr);
}

// An idle timer of a locking loop, set (and then, in the second round,
// refused) by one thread while another clears it: the clear of an idle timer
// writes nothing but the closure a refusal kept, an atomic, so the two never
// race (ThreadSanitizer sees a plain access outside the loop's lock). The
// timer ends set with its member function, or stopped; a refused one's
// closure is handed over once: to the clear, or kept for get_closure().
TEST(AdaptersLocking, ClearOfAnIdleTimerWhileAnotherThreadSetsIt) {
    Selector loop(true);
    RearmingTicker t(&loop);
    char mark = 0;
    for (const bool refuses : {false, true}) {
        SCOPED_TRACE(refuses ? "set, then refused" : "set");
        for (int i = 0; i < 300; ++i) {
            std::atomic<int> ready{0};
            std::thread setter([&] {
                ++ready;
                while (ready < 2) {
                }
                EXPECT_EQ(0, t.timer.set(60000, &RearmingTicker::on_tick, &mark));
                if (refuses) {
                    EXPECT_EQ(vorn::RT_E_INVAL, t.timer.set(60000, nullptr, nullptr));
                }
            });
            ++ready;
            while (ready < 2) {
            }
            void* cl = nullptr;
            t.timer.clear(&cl);
            setter.join();
            if (refuses) {
                EXPECT_FALSE(t.timer.is_set());
                ASSERT_TRUE((cl == &mark) != (t.timer.get_closure() == &mark)) << "round " << i;
            } else {
                ASSERT_EQ(t.timer.is_set() ? &mark : nullptr, t.timer.get_closure());
            }
            t.timer.clear(nullptr);
        }
    }
}

// Hands a round's number from one thread to the other. The waiter spins for
// up to 50 us (given more than one core), which keeps the two threads in
// step while each has a core, then sleeps until told: on cores shared with
// other programs a round costs a wake-up, not the scheduler's time slices
// (a yield there gives the core away for a whole slice).
class Baton {
public:
    void pass(int round) {
        m_round.store(round);
        if (m_sleepers.load() != 0) {
            std::lock_guard<std::mutex> l(m_mx);
            m_cv.notify_all();
        }
    }
    void await(int round) {
        // A process kept to one core spins for nothing: the other thread
        // needs that core to answer.
        static const bool one_cpu = [] {
            cpu_set_t set;
            return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) < 2;
        }();
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::microseconds(one_cpu ? 0 : 50);
        while (std::chrono::steady_clock::now() < until)
            if (m_round.load() == round) return;
        ++m_sleepers;
        std::unique_lock<std::mutex> l(m_mx);
        m_cv.wait(l, [&] { return m_round.load() == round; });
        --m_sleepers;
    }

private:
    std::atomic<int> m_round{0};
    std::atomic<int> m_sleepers{0};
    std::mutex m_mx;
    std::condition_variable m_cv;
};

// The same race, many times over with the two threads held in step: a clear
// that finds the timer not yet armed, while the set has already stored its
// member function, must not wipe that function from the timer the set then
// arms (it would stay registered, its expiries refused as wrong callbacks).
TEST(AdaptersLocking, IdleClearNeverWipesTheFunctionOfATimerBeingSet) {
    Selector loop(true);
    RearmingTicker t(&loop);
    char mark = 0;
    const int rounds = 200000;
    Baton go;
    Baton done;
    std::thread setter([&] {
        for (int i = 1; i <= rounds; ++i) {
            go.await(i);
            t.timer.set(60000, &RearmingTicker::on_tick, &mark);
            done.pass(i);
        }
    });
    int wiped = 0;
    for (int i = 1; i <= rounds; ++i) {
        go.pass(i);
        t.timer.clear(nullptr);
        done.await(i);
        if ((t.timer.is_set() ? &mark : nullptr) != t.timer.get_closure()) ++wiped;
        t.timer.clear(nullptr);
    }
    setter.join();
    EXPECT_EQ(0, wiped);
}
