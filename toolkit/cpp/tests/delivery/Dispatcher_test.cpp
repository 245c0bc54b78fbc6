// Dispatcher: handler order, table changes from inside handlers, time-out on
// an empty table.
#include "private/delivery/Dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
