// Commands: filling, refusal of synchronous calls from registered threads
// (and their release when those threads end), ids, names, and completion
// exactly once.
#include "private/engine/Command.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace Tervane::Quillora;

namespace {
// Compared with the refused command's whole description, so changing the message in init means
// changing it here too.
const char* kRefused = "Can not call synchronous ZQConsumer methods from callback threads";

// Passes one string argument, a time-out of 5 and an empty event handler; SuppressResponseByType
// checks for exactly one argument and a time-out of 5. Without a timer manager init must still
// succeed, as tests that need no timer rely on that.
Error init_command(Command& cmd, Command::Type type, bool async,
                   const TimerManager::ptr& timers = nullptr) {
    return cmd.init(type, {boost::any(std::string("topic"))}, async, timers, 5, EventHandler{});
}
}  // namespace

TEST(Command, SuppressResponseByType) {
    // The flag depends on the mode as well as the type: CONNECT suppresses the response when
    // synchronous but not when asynchronous, while HEARTBEAT and LOGIN suppress it even when
    // asynchronous.
    const struct {
        Command::Type type;
        bool async;
        bool suppress;
    } cases[] = {
        {Command::SUBSCRIBE, false, true},
        {Command::CONNECT, true, false},
        {Command::CONNECT, false, true},
        {Command::STOP, false, false},
        {Command::DISCONNECT, false, false},
        {Command::SERVER_MESSAGE, true, false},
        {Command::SNAPSHOT_COMPLETE_ACK, true, false},
        {Command::HEARTBEAT, true, true},
        {Command::LOGIN, true, true},
    };
    for (const auto& c : cases) {
        Command cmd;
        EXPECT_EQ(init_command(cmd, c.type, c.async), Error::NoError);
        EXPECT_EQ(cmd.m_suppress_response, c.suppress) << Command::to_string(c.type);
        EXPECT_EQ(cmd.m_args.size(), 1u);
        EXPECT_EQ(cmd.m_timeout, 5u);
        ASSERT_TRUE(cmd.m_done);
        EXPECT_EQ(cmd.m_done->count(), 1u);
    }
    // The type is set directly, without init, to reach values that have no entry of their own:
    // COUNT (16) is one past the last type and 40 is far beyond it. Both must answer false.
    Command cmd;
    cmd.m_type = Command::COUNT;
    EXPECT_FALSE(cmd.has_delayed_response());
    cmd.m_type = static_cast<Command::Type>(40);
    EXPECT_FALSE(cmd.has_delayed_response());
}

TEST(Command, Names) {
    EXPECT_EQ(Command::to_string(Command::HEARTBEAT), "HEARTBEAT");
    EXPECT_EQ(Command::to_string(Command::SNAPSHOT_COMPLETE_ACK), "SNAPSHOT_COMPLETE_ACK");
    // The 16 names cover values 0 to 15, so 16 has none and comes out as its number.
    EXPECT_EQ(Command::to_string(Command::COUNT), "16");
    EXPECT_EQ(Command::TYPE_NAMES.size(), 16u);
    EXPECT_FALSE(Command::NULL_CMD);
}

TEST(Command, SynchronousRefusedOnRegisteredThreadUntilItEnds) {
    std::thread::id registered_id;
    std::thread worker([&] {
        Command::register_callback_thread();
        registered_id = std::this_thread::get_id();
        Command sync_cmd;
        Error e = init_command(sync_cmd, Command::SUBSCRIBE, false);
        EXPECT_EQ(e.code(), Error::ZQ_E_INVAL);
        EXPECT_EQ(e.description(), kRefused);
        // A synchronous SUBSCRIBE that init accepts has this flag set to true, so false shows that
        // the refusal came before the command was filled.
        EXPECT_FALSE(sync_cmd.m_suppress_response);  // not touched
        Command async_cmd;
        EXPECT_EQ(init_command(async_cmd, Command::SUBSCRIBE, true), Error::NoError);
    });
    worker.join();
    // Read after the join, when the thread has ended and its write to registered_id is visible.
    // The set itself is checked because a later thread may get another id and would then pass even
    // if this one had stayed registered.
    EXPECT_FALSE(Command::s_callback_threads.contains(registered_id));

    // A later thread (the system may give it the same id) is not refused.
    std::thread later([&] {
        Command cmd;
        EXPECT_EQ(init_command(cmd, Command::SUBSCRIBE, false), Error::NoError);
    });
    later.join();
}

TEST(Command, GeneratedIdsAreRandomVersion4) {
    std::set<boost::uuids::uuid> seen;
    for (int i = 0; i < 100; ++i) {
        boost::uuids::uuid id = Command::generate_uuid();
        // The high four bits of byte 6 hold the version and the top two bits of byte 8 the
        // variant: 0x4f >> 4 is 4, and 0xa3 >> 6 is 2.
        EXPECT_EQ(id.data[6] >> 4, 4);
        EXPECT_EQ(id.data[8] >> 6, 2);
        seen.insert(id);
    }
    // The set drops duplicates, so 100 entries mean that no id came twice.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Command, SecondInitGivesNewLatchTimerAndId) {
    auto timers = std::make_shared<TimerManager>();
    Command cmd;
    ASSERT_EQ(init_command(cmd, Command::LOGIN, true, timers), Error::NoError);
    auto latch = cmd.m_done;
    auto timer = cmd.m_timer;
    auto id = cmd.m_id;
    ASSERT_EQ(init_command(cmd, Command::LOGIN, true, timers), Error::NoError);
    EXPECT_NE(cmd.m_done, latch);
    EXPECT_NE(cmd.m_timer, timer);
    EXPECT_NE(cmd.m_id, id);
}

TEST(Command, CompletesExactlyOnceAcrossRacingFinishers) {
    auto timers = std::make_shared<TimerManager>();
    // A race may not show in a single round, so it is repeated with a fresh command each time.
    for (int round = 0; round < 50; ++round) {
        auto cmd = std::make_shared<Command>();
        ASSERT_EQ(init_command(*cmd, Command::SUBSCRIBE, false, timers), Error::NoError);
        std::atomic<int> winners{0};
        std::vector<std::thread> finishers;
        for (int i = 0; i < 4; ++i)
            finishers.emplace_back([&] {
                // Only the call that finishes the command gets true; the other three get false and
                // must leave the latch alone.
                if (cmd->complete()) ++winners;
            });
        for (auto& t : finishers) t.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_EQ(cmd->m_done->count(), 0u);
    }
}

TEST(Command, LateReplyAfterTimeoutIsDropped) {
    auto timers = std::make_shared<TimerManager>();
    auto cmd = std::make_shared<Command>();
    ASSERT_EQ(cmd->init(Command::LOGIN, {}, true, timers, 1, EventHandler{}), Error::NoError);
    std::atomic<bool> timed_out{false};
    cmd->m_timer->expires_after(std::chrono::milliseconds(10));
    cmd->m_timer->async_wait([cmd, &timed_out](const boost::system::error_code& ec) {
        // An error code means the wait was cancelled, not that the time ran out. Claiming the
        // command through complete() before writing the error keeps a finisher that lost from
        // overwriting the winner's result.
        if (!ec && cmd->complete()) {
            cmd->m_error = Error(Error::ZQ_E_TIMEOUT, "timed out");
            timed_out = true;
        }
    });
    ASSERT_TRUE(cmd->m_done->wait_for(std::chrono::seconds(30)));
    // complete() releases the latch before the callback has stored the error and set the flag, so
    // the latch alone is not enough. This polls for about 3 s at least, and seeing the flag set
    // makes the error safe to read below.
    for (int i = 0; i < 3000 && !timed_out; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(cmd->complete());  // the server's late reply finds it done
    EXPECT_EQ(cmd->m_error.code(), Error::ZQ_E_TIMEOUT);
}
