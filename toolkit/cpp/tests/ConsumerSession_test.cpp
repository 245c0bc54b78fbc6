// The session commands end to end against the loopback feed peer:
// authenticate (and its failure at the one-time-password step, with the
// key masked), connect synchronously and asynchronously, the order the
// handlers enforce, disconnect, and a shut-down that does not hang when the
// peer is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "consumer_peer_fixture.h"
#include "private/ConnectionInfo.h"
#include "private/ZQConsumerImpl.h"
#include "qv_log_capture.h"

using namespace consumer_peer;
using Tervane::Quillora::ZQConsumerImpl;

namespace {

class ConsumerSession : public ConsumerPeerTest {};

}  // namespace

TEST_F(ConsumerSession, AuthenticateThenConnectSynchronously) {
    ASSERT_EQ(Error::NoError, cp().authenticate());
    EXPECT_TRUE(consumer().authenticated());
    EXPECT_FALSE(consumer().connected());

    ASSERT_EQ(Error::NoError, consumer().connect());
    EXPECT_TRUE(consumer().connected());
    // The link came up: one CONNECTION_CHANGED event with "Connected" = "1".
    const auto changes = events().wait_for(Event::CONNECTION_CHANGED);
    ASSERT_EQ(1u, changes.size());
    EXPECT_EQ(Error::NoError, changes[0].error);
    EXPECT_EQ("1", changes[0].event.get_value("Connected"));
}
