// Socket readiness managers (epoll and select) over loopback socket pairs:
// registration results, callback order, removal during dispatch, stale
// records of descriptors closed before their removal, and destruction from
// inside a callback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/loop/vorn_EpollSocketManager.h"
#include "vorn/loop/vorn_SelectSocketManager.h"

namespace {

using qv_test::Fd;
using vorn::EpollSocketManager;
using vorn::SelectSocketManager;
using vorn::sys_socket_t;
using vorn::sys_time_t;

// A connected local stream pair. Tests register end a and drive it from b: a byte written to b
// makes a readable, and closing b hangs a up. Most tests declare the pair after the manager, so
// the descriptors close first and the manager is destroyed last.
struct ManagerPair {
    Fd a, b;
    ManagerPair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
        a.reset(sv[0]);
        b.reset(sv[1]);
    }
    // Nothing in these tests reads the byte back, so a stays readable in each later pass until it
    // is closed.
    void send_to_a() { ASSERT_EQ(1, ::write(b.get(), "x", 1)); }
};

// What callbacks ran, as "<tag><fd>" in call order, plus an optional action.
struct Recorder {
    std::vector<std::string> calls;
    // Runs after the tag is stored, so a call that removes registrations or deletes the manager is
    // still counted.
    std::function<void(const std::string&)> action;
    void hit(const std::string& tag) {
        calls.push_back(tag);
        if (action) action(tag);
    }
};
// The closure given at registration. The manager holds only a pointer to it, so it has to outlive
// the last dispatch that can reach it.
struct Tag {
    Recorder* rec;
    const char* name;
};
// Ignores the descriptor and the time: tests tell callbacks apart by closure alone, which also
// works for two registrations on one descriptor.
void on_event(sys_socket_t, sys_time_t, void* closure) {
    Tag* t = static_cast<Tag*>(closure);
    t->rec->hit(t->name);
}

// Each TYPED_TEST below runs once per manager type, with TypeParam as that type, so it may assert
// only behaviour that both share.
template <class M>
class BothManagers : public ::testing::Test {};
typedef ::testing::Types<EpollSocketManager, SelectSocketManager> Managers;
TYPED_TEST_SUITE(BothManagers, Managers);

TYPED_TEST(BothManagers, ReadyDescriptorRunsWriteThenReadAndCountsRegistrations) {
    TypeParam m;
    ManagerPair p;
    Recorder rec;
    Tag r{&rec, "read"}, w{&rec, "write"};
    ASSERT_EQ(0, m.add_read_notify(p.a.get(), on_event, &r));
    // A fresh socket has room to send and is writable at once, so the single byte sent below makes
    // both directions ready in one pass.
    ASSERT_EQ(0, m.add_write_notify(p.a.get(), on_event, &w));
    EXPECT_EQ(1u, m.input_size());
    EXPECT_EQ(1u, m.output_size());
    EXPECT_TRUE(m.is_read_notify_set(p.a.get()));
    EXPECT_TRUE(m.is_write_notify_set(p.a.get()));
    p.send_to_a();
    ASSERT_EQ(0, m.poll(5000));
    // Read was registered first, yet write is expected first, so the order comes from dispatch and
    // not from registration.
    m.dispatch(1);
    EXPECT_EQ((std::vector<std::string>{"write", "read"}), rec.calls);

    // Dropping read keeps the write registration working.
    m.remove_read_notify(p.a.get());
    EXPECT_EQ(0u, m.input_size());
    EXPECT_FALSE(m.is_read_notify_set(p.a.get()));
    rec.calls.clear();
    // The byte is still unread, so a is still readable. Only the dropped registration can account
    // for the missing "read" call.
    ASSERT_EQ(0, m.poll(5000));
    m.dispatch(1);
    EXPECT_EQ((std::vector<std::string>{"write"}), rec.calls);

    // Removing what is not registered changes nothing.
    m.remove_read_notify(p.a.get());
    // This number was never registered and is also above the 1023 that the select manager accepts,
    // so removal has to cope with numbers outside its range.
    m.remove(12345);
    EXPECT_EQ(0u, m.input_size());
    EXPECT_EQ(1u, m.output_size());
    // remove drops whatever directions are left. Here that is only write, so output_size goes from
    // 1 to 0.
    m.remove(p.a.get());
    EXPECT_EQ(0u, m.output_size());
}

TYPED_TEST(BothManagers, PollZeroReturnsAtOnceWithNothingReady) {
    TypeParam m;
    ManagerPair p;
    Recorder rec;
    Tag r{&rec, "read"};
    ASSERT_EQ(0, m.add_read_notify(p.a.get(), on_event, &r));
    const auto start = std::chrono::steady_clock::now();
    // An empty pass also returns 0, so the result tells success from failure and is not a count of
    // ready descriptors.
    EXPECT_EQ(0, m.poll(0));
    m.dispatch(1);
    // The two seconds leave room for a slow machine; the check is only that poll did not block
    // waiting for input.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(rec.calls.empty());
}

TEST(EpollSocketManager, SecondRegistrationOfADirectionIsRefusedAndKeepsTheFirst) {
    EpollSocketManager m;
    ManagerPair p;
    Recorder rec;
    Tag first{&rec, "first"}, second{&rec, "second"};
    ASSERT_EQ(0, m.add_read_notify(p.a.get(), on_event, &first));
    // 17 is EEXIST on Linux. The epoll manager takes one callback per direction of a descriptor,
    // while the select manager keeps duplicates.
    EXPECT_EQ(17, m.add_read_notify(p.a.get(), on_event, &second));
    EXPECT_EQ(1u, m.input_size());
    p.send_to_a();
    ASSERT_EQ(0, m.poll(5000));
    m.dispatch(1);
    EXPECT_EQ((std::vector<std::string>{"first"}), rec.calls);
    m.remove(p.a.get());
}

TEST(EpollSocketManager, HangUpRunsWriteThenReadOrOnlyRead) {
    EpollSocketManager m;
    ManagerPair both, read_only;
    Recorder rec;
    Tag r{&rec, "read"}, w{&rec, "write"}, r2{&rec, "read2"};
    // Fill the pair's buffer so write readiness comes only from the hang-up.
    ::shutdown(both.a.get(), SHUT_WR);
    ASSERT_EQ(0, m.add_read_notify(both.a.get(), on_event, &r));
    ASSERT_EQ(0, m.add_write_notify(both.a.get(), on_event, &w));
    ASSERT_EQ(0, m.add_read_notify(read_only.a.get(), on_event, &r2));
    // Closing the peers makes the hang-up. It is reported for both registered ends, whichever
    // directions each one asked for.
    both.b.reset();
    read_only.b.reset();
    ASSERT_EQ(0, m.poll(5000));
    m.dispatch(1);
    // Three calls: write and read for the first pair, and read2 alone for the pair that has no
    // write callback.
    ASSERT_EQ(3u, rec.calls.size());
    // The order of the two descriptors is not fixed, so the test looks for positions. Both write,
    // read, read2 and read2, write, read pass.
    const auto w_at = std::find(rec.calls.begin(), rec.calls.end(), "write");
    const auto r_at = std::find(rec.calls.begin(), rec.calls.end(), "read");
    ASSERT_NE(rec.calls.end(), w_at);
    EXPECT_EQ(r_at, w_at + 1);
    m.remove(both.a.get());
    m.remove(read_only.a.get());
}

TEST(EpollSocketManager, WriteCallbackRemovingItsReadPreventsTheReadOfTheSameEvent) {
    EpollSocketManager m;
    ManagerPair p;
    Recorder rec;
    Tag r{&rec, "read"}, w{&rec, "write"};
    ASSERT_EQ(0, m.add_read_notify(p.a.get(), on_event, &r));
    ASSERT_EQ(0, m.add_write_notify(p.a.get(), on_event, &w));
    rec.action = [&](const std::string& tag) {
        // Write runs first, so this removal falls between the two halves of one event. Dispatch
        // must look at the registration again before it calls read.
        if (tag == "write") m.remove_read_notify(p.a.get());
    };
    p.send_to_a();
    ASSERT_EQ(0, m.poll(5000));
    m.dispatch(1);
    EXPECT_EQ((std::vector<std::string>{"write"}), rec.calls);
    m.remove(p.a.get());
}

TEST(EpollSocketManager, CallbackRemovingAnotherReadyDescriptorPreventsItsCallback) {
    EpollSocketManager m;
    ManagerPair p1, p2;
    Recorder rec;
    Tag t1{&rec, "one"}, t2{&rec, "two"};
    ASSERT_EQ(0, m.add_read_notify(p1.a.get(), on_event, &t1));
    ASSERT_EQ(0, m.add_read_notify(p2.a.get(), on_event, &t2));
    rec.action = [&](const std::string& tag) {
        // Whichever callback runs first removes the other, so the test holds for either order of
        // the two ready descriptors.
        m.remove_read_notify(tag == "one" ? p2.a.get() : p1.a.get());
    };
    p1.send_to_a();
    p2.send_to_a();
    ASSERT_EQ(0, m.poll(5000));
    m.dispatch(1);
    EXPECT_EQ(1u, rec.calls.size());
    // Two registrations less the one removed inside the callback leaves one.
    EXPECT_EQ(1u, m.input_size());
    // One of these two is no longer registered; removing it again changes nothing.
    m.remove(p1.a.get());
    m.remove(p2.a.get());
}

TEST(EpollSocketManager, ReRegisteringBothDirectionsInsideTheWriteCallbackMakesAFreshRecord) {
    EpollSocketManager m;
    ManagerPair p;
    Recorder rec;
    Tag r{&rec, "read"}, w{&rec, "write"}, r_new{&rec, "read-new"}, w_new{&rec, "write-new"};
    ASSERT_EQ(0, m.add_read_notify(p.a.get(), on_event, &r));
    ASSERT_EQ(0, m.add_write_notify(p.a.get(), on_event, &w));
    rec.action = [&](const std::string& tag) {
        if (tag != "write") return;
        // Removing both directions ends the record, so the two calls below build a new one under
        // the same number while the old event is still being dispatched.
        m.remove(p.a.get());
        ASSERT_EQ(0, m.add_read_notify(p.a.get(), on_event, &r_new));
        ASSERT_EQ(0, m.add_write_notify(p.a.get(), on_event, &w_new));
    };
    p.send_to_a();
    ASSERT_EQ(0, m.poll(5000));
    m.dispatch(1);
    // The read half of the event belongs to the old record.
    EXPECT_EQ((std::vector<std::string>{"write"}), rec.calls);
    m.remove(p.a.get());
}

TEST(EpollSocketManager, ReAddingOnlyTheReadDirectionKeepsTheRecordAndRunsTheNewRead) {
    EpollSocketManager m;
    ManagerPair p;
    Recorder rec;
    Tag r{&rec, "read"}, w{&rec, "write"}, r_new{&rec, "read-new"};
    ASSERT_EQ(0, m.add_read_notify(p.a.get(), on_event, &r));
    ASSERT_EQ(0, m.add_write_notify(p.a.get(), on_event, &w));
    rec.action = [&](const std::string& tag) {
        if (tag != "write") return;
        // Unlike the test above, write stays registered, so the record survives. The pending read
        // half then finds the callback that is set now, r_new, and not the one set when poll ran.
        m.remove_read_notify(p.a.get());
        ASSERT_EQ(0, m.add_read_notify(p.a.get(), on_event, &r_new));
    };
    p.send_to_a();
    ASSERT_EQ(0, m.poll(5000));
    m.dispatch(1);
    EXPECT_EQ((std::vector<std::string>{"write", "read-new"}), rec.calls);
    m.remove(p.a.get());
}

TEST(EpollSocketManager, DescriptorClosedBeforeRemovalLeavesNoStaleRecord) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    EpollSocketManager m;
    Recorder rec;
    Tag r{&rec, "old"}, w{&rec, "old-w"}, r2{&rec, "new"};
    // Kept apart from the pair, because the number is needed after the descriptor has been closed.
    int number;
    {
        ManagerPair p;
        number = p.a.get();
        ASSERT_EQ(0, m.add_read_notify(number, on_event, &r));
        ASSERT_EQ(0, m.add_write_notify(number, on_event, &w));
    }  // both ends closed while still registered
    // Only read is removed, but the closed number makes epoll_ctl fail with 9, EBADF, and the
    // whole record is dropped. That is why output_size is 0 below and only one line is logged.
    m.remove_read_notify(number);
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("EpollData::unwatch - OP_READ epoll_ctl failed err:9", log.lines()[0]);
    EXPECT_EQ(0u, m.input_size());
    EXPECT_EQ(0u, m.output_size());
    EXPECT_FALSE(m.is_write_notify_set(number));

    // A new socket given the same number registers and is served.
    ManagerPair again;
    // The kernel hands out the lowest free number, so the new pair gets the old one back as long
    // as nothing else opens a descriptor in between.
    ASSERT_EQ(number, again.a.get());
    ASSERT_EQ(0, m.add_read_notify(again.a.get(), on_event, &r2));
    again.send_to_a();
    ASSERT_EQ(0, m.poll(5000));
    m.dispatch(1);
    EXPECT_EQ((std::vector<std::string>{"new"}), rec.calls);
    m.remove(again.a.get());
}

TEST(EpollSocketManager, DescriptorNumberReusedBeforeRemovalIsDroppedToo) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    EpollSocketManager m;
    Recorder rec;
    Tag r{&rec, "old"}, r2{&rec, "new"};
    int number;
    {
        // Closing the last descriptor of the socket takes it out of the kernel's epoll set, but
        // the manager is not told and keeps its record for the number.
        ManagerPair p;
        number = p.a.get();
        ASSERT_EQ(0, m.add_read_notify(number, on_event, &r));
    }
    ManagerPair again;
    ASSERT_EQ(number, again.a.get());
    EXPECT_EQ(17, m.add_read_notify(number, on_event, &r2));  // the stale record
    m.remove_read_notify(number);                             // ENOENT for the new file
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("EpollData::unwatch - OP_READ epoll_ctl failed err:2", log.lines()[0]);
    // With the stale record gone, the same number that was refused with 17 above is accepted.
    EXPECT_EQ(0, m.add_read_notify(number, on_event, &r2));
    m.remove(number);
}

// The open file outlives the closed number through a duplicate: the kernel
// keeps reporting its events with the forgotten record's tag, pass after
// pass, and nothing is called (AddressSanitizer sees a freed record read).
TEST(EpollSocketManager, DescriptorClosedFirstButStillOpenElsewhereRunsNothing) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    EpollSocketManager m;
    Recorder rec;
    Tag r{&rec, "old"};
    ManagerPair p;
    const int number = p.a.get();
    // An epoll registration lasts as long as the open file does, so this second descriptor keeps
    // it alive after the registered number is closed.
    const Fd duplicate(::dup(number));
    ASSERT_GE(duplicate.get(), 0);
    ASSERT_EQ(0, m.add_read_notify(number, on_event, &r));
    ::close(p.a.release());
    m.remove_read_notify(number);  // EBADF: forgotten
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(0u, m.input_size());
    p.send_to_a();  // readable through the duplicate
    // Several passes, because the event comes back each time while the forgotten record may
    // already have been freed after an earlier pass.
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_EQ(0, m.poll(100));
        m.dispatch(1);
    }
    EXPECT_TRUE(rec.calls.empty());
}

// Bytes of heap in use: the sanitizer's count when one runs (it counts a
// freed block at once), else malloc's.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
size_t sockmgr_heap_in_use() {
    // The symbol is weak, so its address is null when no sanitizer is linked in; it must be tested
    // before the call.
    if (&__sanitizer_get_current_allocated_bytes != nullptr)
        return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

// A long-lived loop whose descriptors are closed before their removal, with
// and without a duplicate that keeps the open file (and its events) alive:
// the records go with the pass after their removal, so the cycles cost
// nothing, and the duplicate's events still reach nothing.
TEST(EpollSocketManager, DescriptorsClosedBeforeRemovalCostNothingPerCycle) {
    EpollSocketManager m;
    Recorder rec;
    Tag r{&rec, "old"}, w{&rec, "old-w"};
    // Removing a closed descriptor logs an error, so logging is off during the cycles. The call
    // returns the previous level, which is restored before the checks.
    const vorn::LogLevel old_level = vorn::Logger::log_level(vorn::VORN_LOG_NONE);
    auto cycle = [&](bool keep_duplicate) {
        ManagerPair p;
        const int number = p.a.get();
        // With -1 the Fd holds nothing, so closing p.a below also closes the open file and no
        // event can follow.
        const Fd duplicate(keep_duplicate ? ::dup(number) : -1);
        ASSERT_EQ(0, m.add_read_notify(number, on_event, &r));
        ASSERT_EQ(0, m.add_write_notify(number, on_event, &w));
        ::close(p.a.release());
        m.remove(number);
        if (keep_duplicate) p.send_to_a();  // readable through the duplicate
        // The pass is part of the cycle: a removed record is only given up by the pass after its
        // removal, so without it records would pile up.
        ASSERT_EQ(0, m.poll(0));
        m.dispatch(1);
    };
    for (int i = 0; i < 100; ++i) cycle(i % 2 == 0);  // containers reach their size
    const size_t before = sockmgr_heap_in_use();
    // Even rounds keep a duplicate and odd ones do not, which gives 5000 cycles of each kind.
    for (int i = 0; i < 10000; ++i) cycle(i % 2 == 0);
    const size_t after = sockmgr_heap_in_use();
    vorn::Logger::log_level(old_level);
    // 16384 bytes over 10000 cycles is under two bytes a cycle, so one leaked record per cycle
    // would fail, while small one-off allocations pass.
    EXPECT_LT(after, before + 16384) << "grew by " << after - before << " bytes";
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(0u, m.input_size());
    EXPECT_EQ(0u, m.output_size());
}

TEST(EpollSocketManager, RefusedRegistrationReturnsErrnoAndKeepsNothing) {
    EpollSocketManager m;
    Recorder rec;
    Tag r{&rec, "read"};
    // 9 is EBADF, handed back from the failed registration. No record may stay behind, or the size
    // and the query below would show it.
    EXPECT_EQ(9, m.add_read_notify(-1, on_event, &r));
    EXPECT_EQ(0u, m.input_size());
    EXPECT_FALSE(m.is_read_notify_set(-1));
}

TEST(EpollSocketManager, DestroyedFromInsideACallbackStopsTheDispatchAndWarnsOnce) {
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    EpollSocketManager* m = new EpollSocketManager;
    ManagerPair p1, p2;
    Recorder rec;
    Tag t1{&rec, "one"}, t2{&rec, "two"};
    ASSERT_EQ(0, m->add_read_notify(p1.a.get(), on_event, &t1));
    ASSERT_EQ(0, m->add_read_notify(p2.a.get(), on_event, &t2));
    rec.action = [&](const std::string&) {
        // The manager is deleted while its own dispatch is still on the stack, with the second
        // descriptor ready and not yet called.
        delete m;
        m = nullptr;
    };
    p1.send_to_a();
    p2.send_to_a();
    ASSERT_EQ(0, m->poll(5000));
    // After the callback returns, dispatch must notice the deletion and leave without touching its
    // members or running the other callback.
    m->dispatch(1);
    EXPECT_EQ(1u, rec.calls.size());
    // One warning for the whole manager, although two registrations were still in place.
    EXPECT_EQ(
        (std::vector<std::string>{"Selector destroyed with subscriptions, program may crash!!"}),
        log.lines());
}

TEST(SelectSocketManager, LimitsOfDescriptorsAndRegistrations) {
    SelectSocketManager m;
    Recorder rec;
    Tag r{&rec, "read"};
    // Numbers must lie in 0 to 1023, the range of an fd_set. 1024 is the first one too high and -1
    // is too low; both return 22, EINVAL.
    EXPECT_EQ(22, m.add_read_notify(1024, on_event, &r));
    EXPECT_EQ(22, m.add_write_notify(-1, on_event, &r));
    // Descriptor 5 need not be open, since nothing is polled here. The repeated number shows that
    // the limit counts entries and not distinct descriptors.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(0, m.add_read_notify(5, on_event, &r));
    // The 1025th entry is refused with 24, EMFILE, and input_size stays at 1024.
    EXPECT_EQ(24, m.add_read_notify(5, on_event, &r));
    EXPECT_EQ(1024u, m.input_size());
    // Reads and writes are limited separately, so a write still registers while the read side is
    // full. 1023 is also the highest number allowed.
    EXPECT_EQ(0, m.add_write_notify(1023, on_event, &r));
}

TEST(SelectSocketManager, DuplicatesAreKeptAndPendingEntriesRunLastFoundFirst) {
    SelectSocketManager m;
    ManagerPair p1, p2;
    Recorder rec;
    Tag a{&rec, "a"}, dup{&rec, "dup"}, b{&rec, "b"};
    ASSERT_EQ(0, m.add_read_notify(p1.a.get(), on_event, &a));
    ASSERT_EQ(0, m.add_read_notify(p1.a.get(), on_event, &dup));
    ASSERT_EQ(0, m.add_read_notify(p2.a.get(), on_event, &b));
    EXPECT_EQ(3u, m.input_size());
    std::ostringstream os;
    m.print_state(os);
    const std::string fd1 = std::to_string(p1.a.get()), fd2 = std::to_string(p2.a.get());
    // Entries are listed in registration order, and the descriptor registered twice appears twice.
    EXPECT_EQ("Inputs: " + fd1 + "|" + fd1 + "|" + fd2 + "|\nOutputs: ", os.str());

    // Two ready descriptors: the walk stops once it found two entries.
    p1.send_to_a();
    p2.send_to_a();
    ASSERT_EQ(0, m.poll(5000));
    m.dispatch(1);
    // The entries are a, dup, b and two descriptors are ready. The walk counts a and dup, which
    // share p1, reaches two and stops before b; running them last found first gives dup, a.
    EXPECT_EQ((std::vector<std::string>{"dup", "a"}), rec.calls);

    m.remove_read_notify(p1.a.get());  // the first entry of p1 only
    rec.calls.clear();
    ASSERT_EQ(0, m.poll(5000));
    m.dispatch(1);
    // The entries are now dup, b. Both are found within the count of two, so b is reached this
    // time and runs first.
    EXPECT_EQ((std::vector<std::string>{"b", "dup"}), rec.calls);
}

TEST(SelectSocketManager, WriteCallbacksRunBeforeReadCallbacks) {
    SelectSocketManager m;
    ManagerPair p;
    Recorder rec;
    Tag r{&rec, "r"}, w{&rec, "w"};
    // Read is registered before write on purpose, so that registration order cannot produce the
    // expected result.
    ASSERT_EQ(0, m.add_read_notify(p.a.get(), on_event, &r));
    ASSERT_EQ(0, m.add_write_notify(p.a.get(), on_event, &w));
    p.send_to_a();
    ASSERT_EQ(0, m.poll(5000));
    m.dispatch(1);
    EXPECT_EQ((std::vector<std::string>{"w", "r"}), rec.calls);
}

TEST(SelectSocketManager, RemovalDuringDispatchPreventsThePendingCallback) {
    SelectSocketManager m;
    ManagerPair p1, p2;
    Recorder rec;
    Tag t1{&rec, "one"}, t2{&rec, "two"};
    ASSERT_EQ(0, m.add_read_notify(p1.a.get(), on_event, &t1));
    ASSERT_EQ(0, m.add_read_notify(p2.a.get(), on_event, &t2));
    rec.action = [&](const std::string& tag) {
        // Both entries are already pending when the first callback runs, so removal must also
        // cancel the pending call and not just the registration.
        m.remove_read_notify(tag == "one" ? p2.a.get() : p1.a.get());
    };
    p1.send_to_a();
    p2.send_to_a();
    ASSERT_EQ(0, m.poll(5000));
    m.dispatch(1);
    EXPECT_EQ(1u, rec.calls.size());
}

}  // namespace
