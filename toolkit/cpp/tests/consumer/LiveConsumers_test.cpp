// The exit handler's work, run directly: it destroys the implementation of
// every consumer still alive (its threads joined, the notify-queue timer
// thread with the last queue) and leaves the facade, whose later
// destruction does nothing more; a consumer destroyed before is not touched.
#include "private/consumer/LiveConsumers.h"

#include <gtest/gtest.h>

#include <memory>

#include "ZQConsumer.h"
#include "private/consumer/ZQConsumerImpl.h"
#include "private/delivery/NotifyQueue.h"

using namespace Tervane::Quillora;

TEST(LiveConsumers, ShutDownAllDestroysLiveConsumersAndLeavesTheirFacades) {
    auto gone = std::make_unique<ZQConsumer>(0, 1);
    auto alive = std::make_unique<ZQConsumer>(0, 2);
    gone.reset();
    ASSERT_GT(MsgNotifyQueue::queue_count(), 0);
    LiveConsumers::shut_down_all();
    EXPECT_EQ(ZQConsumerImpl::get_impl(*alive), nullptr);
    EXPECT_EQ(MsgNotifyQueue::queue_count(), 0);
    alive.reset();  // as a static object's destructor would, after the handler
    // A consumer made afterwards works and is destroyed as usual.
    ZQConsumer later(0, 1);
    EXPECT_EQ(Error::NoError, later.stop());
}
