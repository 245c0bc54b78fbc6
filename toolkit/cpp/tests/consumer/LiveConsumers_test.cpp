// The exit handler's work, run directly: it destroys the implementation of
// every consumer still alive (its threads joined, the notify-queue timer
// thread with the last queue) and leaves the facade, whose later
// destruction does nothing more; a consumer destroyed before is not touched.
#include "private/consumer/LiveConsumers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "ZQConsumer.h"
#include "consumer_peer_fixture.h"
#include "private/consumer/ZQConsumerImpl.h"
#include "private/delivery/NotifyQueue.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_mutex.h"

using namespace Tervane::Quillora;

TEST(LiveConsumers, ShutDownAllDestroysLiveConsumersAndLeavesTheirFacades) {
    auto gone = std::make_unique<ZQConsumer>(0, 1);
    auto alive = std::make_unique<ZQConsumer>(0, 2);
    gone.reset();
    ASSERT_GT(MsgNotifyQueue::queue_count(), 0);
    LiveConsumers::shut_down_all();
    EXPECT_EQ(MsgNotifyQueue::queue_count(), 0);
    // Released: every call runs nothing.
    EXPECT_EQ(alive->stop().code(), Error::ZQ_E_SHUTDOWN);
    EXPECT_EQ(alive->stop().description(), "Consumer deleted");
    EXPECT_FALSE(alive->connected());
    alive.reset();  // as a static object's destructor would, after the handler
    // A consumer made afterwards works and is destroyed as usual.
    ZQConsumer later(0, 1);
    EXPECT_EQ(Error::NoError, later.stop());
}

// The exit handler's deletion of a logged-in consumer waits for its threads
// while the exiting thread holds vorn_global_lock_r (an application may call
// exit() under it) and while another thread logs under the logger's lock:
// none of the awaited threads needs either, so it ends.
TEST(LiveConsumersExit, ShutDownAllUnderTheGlobalLockEnds) {
    consumer_peer::ConsumerPeer cp(consumer_peer::ConsumerPeer::default_settings(), 1);
    ASSERT_EQ(Error::NoError, cp.log_in());
    std::atomic<bool> logging{true};
    // Records delivered under the logger's lock, as Logger::set_debug does.
    std::thread logger([&] {
        while (logging.load()) {
            vorn::Logger::set_debug(vorn::DEB_APP);
            vorn::Logger::clear_debug();
        }
    });
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread exiting([done] {
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        LiveConsumers::shut_down_all();
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
        done->set_value();
    });
    const bool in_time = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    logging.store(false);
    logger.join();
    if (!in_time) {
        exiting.detach();
        FAIL() << "the exit handler's deletion did not end";
    }
    exiting.join();
    EXPECT_EQ(cp.consumer().stop().code(), Error::ZQ_E_SHUTDOWN);
}
