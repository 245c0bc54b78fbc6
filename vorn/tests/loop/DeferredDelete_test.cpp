// Deferred deletion on the current loop: the object outlives the pass that
// handed it over, deletions follow the hand-over order, and the trace lines.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_socket_test_util.h"
#include "vorn/loop/vorn_Selector2.h"

namespace {

using vorn::Selector2;
using vorn::sys_socket_t;
using vorn::sys_time_t;

std::vector<std::string>& trail() {
    static std::vector<std::string> t;
    return t;
}

struct Victim {
    explicit Victim(std::string n) : name(std::move(n)) {}
    virtual ~Victim() { trail().push_back("deleted " + name); }
    std::string name;
};

struct Derived : Victim {
    Derived() : Victim("derived") {}
    ~Derived() override { trail().push_back("derived part"); }
};

// Hands itself over from its own read callback, then keeps being used in the
// same pass by a timer.
struct SelfDeleter : Victim {
    SelfDeleter(Selector2* l, int fd) : Victim("self"), loop(l), sock(this, fd, l) {}
    void on_read(sys_time_t, void*) {
        trail().push_back("read");
        sock.clear_read(nullptr);
        loop->deferred_delete(this, "SelfDeleter", __FILE__, __LINE__);
    }
    Selector2* loop;
    Selector2::Socket<SelfDeleter> sock;
};

TEST(DeferredDelete, ObjectHandedOverInItsCallbackSurvivesThePass) {
    trail().clear();
    Selector2 loop(false);
    int sv[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    qv_test::Fd peer(sv[1]);
    SelfDeleter* obj = new SelfDeleter(&loop, sv[0]);
    ASSERT_EQ(0, obj->sock.set_read(&SelfDeleter::on_read, nullptr));
    unsigned id;
    ASSERT_EQ(0, loop.add_timer(
                     0,
                     [](unsigned tid, void* o, sys_time_t, int) {
                         SelfDeleter* self = static_cast<SelfDeleter*>(o);
                         trail().push_back("timer sees " + self->name);
                         self->loop->remove_timer(tid);
                     },
                     obj, &id));
    loop.deferred_delete(new Victim("earlier"), nullptr, __FILE__, __LINE__);
    ASSERT_EQ(1, ::write(peer.get(), "x", 1));
    // Timers run before sockets in a pass, so the timer fires first here; the
    // hand-over from the read callback is served with the pass's deferred calls.
    EXPECT_EQ(0, loop.dispatch(2000, nullptr));
    EXPECT_EQ(
        (std::vector<std::string>{"timer sees self", "read", "deleted earlier", "deleted self"}),
        trail());
}

TEST(DeferredDelete, DeletesThroughTheVirtualDestructorAndIgnoresNull) {
    trail().clear();
    Selector2 loop(false);
    Victim* v = new Derived;
    loop.deferred_delete(v, "Derived", __FILE__, __LINE__);
    loop.deferred_delete(static_cast<Victim*>(nullptr), nullptr, __FILE__, __LINE__);
    EXPECT_EQ(2u, loop.dispatch_deferred_calls());
    EXPECT_EQ((std::vector<std::string>{"derived part", "deleted derived"}), trail());
}

TEST(DeferredDelete, TraceLinesNameTheObjectWhenTracingIsOn) {
    trail().clear();
    Selector2 loop(false);
    qv_test::LogCapture log(vorn::VORN_LOG_DEBUG);
    Victim* quiet = new Victim("quiet");
    loop.deferred_delete(quiet, "Quiet", "file.cpp", 1);
    loop.dispatch_deferred_calls();
    EXPECT_TRUE(log.lines().empty());

    vorn::Logger::set_debug(vorn::DEB_TRACE, "SELECTOR2|DEFERREDDELETE");
    log.clear();
    Victim* v = new Victim("traced");
    loop.deferred_delete(v, nullptr, "caller.cpp", 42);
    loop.dispatch_deferred_calls();
    vorn::Logger::clear_debug();
    std::ostringstream addr;
    addr << static_cast<const void*>(v);
    ASSERT_EQ(2u, log.lines().size());
    EXPECT_EQ("cat:TRACE flt:Selector2 scheduling object " + addr.str() +
                  " for deferred deletion (no object name given) caller.cpp:42",
              log.lines()[0]);
    EXPECT_EQ("cat:TRACE flt:DeferredDelete deleting obj " + addr.str(), log.lines()[1]);
}

}  // namespace
