// ConnectionRecoverer against a stand-in consumer: the records kept from
// completed commands, the replayed steps and the skipped ones, the
// re-subscriptions and the final CONNECTION_RECOVERY event, the back-off of a
// failing step, a loss reported during a recovery, and stop() against a
// waiting retry. The test answers each queued command itself.
#include "private/consumer/ConnectionRecoverer.h"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "private/values/EventImpl.h"
#include "vorn/log/vorn_Logger.h"

using namespace Tervane::Quillora;
using Args = ConnectionRecoverer::Arguments;

namespace {

const boost::uuids::uuid ID1 =
    boost::uuids::string_generator()("0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5");
const boost::uuids::uuid ID2 =
    boost::uuids::string_generator()("ffffffff-0000-4000-8000-000000000002");
// The same two ids as text. The tests compare whole log lines that contain an id, so a change to a
// uuid above needs the same change here.
const std::string ID1_TEXT = "0c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";
const std::string ID2_TEXT = "ffffffff-0000-4000-8000-000000000002";

// Every log record's text, safe to read while other threads log.
class Log {
public:
    // The instance is set before the sink goes in, so the first record delivered already finds its
    // Log. The destructor goes the other way round and puts back the sink that was there before.
    Log() {
        instance() = this;
        m_old = vorn::Logger::set_log_sink(&Log::sink);
    }
    ~Log() {
        vorn::Logger::set_log_sink(m_old);
        instance() = nullptr;
    }
    // Returns a copy, so the caller can walk the lines without holding the lock while other
    // threads go on logging.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_lines;
    }
    // Compares whole lines, not parts of them: an expected text has to match the message to the
    // last full stop.
    bool has(const std::string& line) {
        for (const std::string& l : lines())
            if (l == line) return true;
        return false;
    }
    // For lines written by the retry thread.
    bool wait_for(const std::string& line) {
        // Polls every 5 ms and gives up after 10 seconds, so a line that is not logged fails the
        // test instead of hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!has(line)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    // The sink is a plain function without a closure argument, so it reaches the Log through this
    // static pointer. There is room for one Log at a time.
    static Log*& instance() {
        static Log* log = nullptr;
        return log;
    }
    // Runs on whichever thread delivers the records, hence the lock around the append. Records
    // below INFO are dropped, and without a current Log the whole batch is.
    static void sink(const vorn::Logger::Message* records, size_t count) {
        Log* log = instance();
        if (!log) return;
        std::lock_guard<std::mutex> lock(log->m_lock);
        for (size_t i = 0; i < count; ++i)
            if (records[i].m_level >= vorn::VORN_LOG_INFO) log->m_lines.push_back(records[i].m_msg);
    }
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    vorn::Logger::LoggingFunction m_old = nullptr;
};

// What the tests check of an event, copied out inside the callback so that it can be read after
// the callback has returned. The error code is kept as an int to compare with the plain numbers in
// the expectations.
struct Seen {
    Event::EventType type;
    int code;
    std::string description;
    std::string last_heartbeat;
};

// The consumer as the recoverer sees it: session flags the test sets,
// queued commands and connect requests recorded, completion as the engine
// does it (record, then the event's handler, here on the completing thread).
class FakeHost : public RecoveryHost {
public:
    explicit FakeHost(ConnectionRecoverer& recoverer) : m_recoverer(recoverer) {}

    bool authenticated() const override { return m_authenticated.load(); }
    bool connected() const override { return m_connected.load(); }
    bool logged_in() const override {
        // The hook runs before the flag is read, on the thread that asks, so a test can act in the
        // middle of a recovery step. It is called without m_lock held, so it may call back into
        // the recoverer.
        if (m_on_logged_in_check) m_on_logged_in_check();
        return m_logged_in.load();
    }
    Error connect_async(const EventHandler& handler) override {
        std::lock_guard<std::mutex> lock(m_lock);
        // The handler is recorded even when the connect is then refused, so a refused request
        // takes up a number too: after one refusal the next connect is answer_connect(2).
        m_connects.push_back(handler);
        m_cv.notify_all();
        if (m_refused_connects > 0) {
            --m_refused_connects;
            return Error(Error::ZQ_E_NO_CONN, "No route");
        }
        return Error::NoError;
    }
    // Records the command and arms no timer. A time-out happens in these tests when the test
    // answers with a time-out error.
    void queue_and_arm(const Command::ptr& cmd) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_queued.push_back(cmd);
        m_cv.notify_all();
    }
    void complete_command(const Command::ptr& cmd) override {
        // When complete() returns false, neither the record nor the handler is touched. Otherwise
        // the recoverer's record is updated first, because the handler may go straight on to the
        // next step of the recovery on this same thread.
        if (!cmd->complete()) return;
        m_recoverer.update(cmd);
        if (!cmd->m_async) return;
        Event event;
        // The command type is cast to the event type, so this relies on both enums using the same
        // value for the same operation.
        EventImpl::init_impl(event, static_cast<Event::EventType>(cmd->m_type), cmd->m_id,
                             cmd->m_error, cmd->m_results, cmd->m_handler);
        EventImpl::execute_handler(event);
    }
    const TimerManager::ptr& timer_manager() const override { return m_timers; }
    uint32_t timeout_sec() const override { return 30; }
    EventHandler get_event_handler() const override {
        EventHandler handler;
        handler.callback = &FakeHost::application_callback;
        // The closure is an untyped non-const pointer, and application_callback appends to
        // m_events through it, so the const of this method has to be cast away.
        handler.closure = const_cast<FakeHost*>(this);
        return handler;
    }

    static void application_callback(const Event& event, void* closure) {
        FakeHost* self = static_cast<FakeHost*>(closure);
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_events.push_back({event.type(), static_cast<int>(event.error().code()),
                                  event.error().description(), event.get_value("LastHeartbeat")});
        self->m_cv.notify_all();
    }

    // An application command completed as the engine would (no event).
    void application_command(Command::Type type, const Args& args,
                             const Error& error = Error::NoError) {
        // Passing false to init makes the command synchronous, so complete_command stops after the
        // recoverer's update and m_events stays untouched. The error is set before completion
        // because the update has to tell a success from a failure.
        Command::ptr cmd = std::make_shared<Command>();
        cmd->init(type, args, false, TimerManager::ptr(), 0, EventHandler());
        cmd->m_error = error;
        complete_command(cmd);
    }

    // Waits for the n-th (from 1) queued command.
    Command::ptr queued(size_t n) {
        // Numbers count from the host's creation, across all its recoveries. After 10 seconds
        // without an n-th command the result is NULL_CMD, which callers check with ASSERT_TRUE
        // before they use it.
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_queued.size() >= n; }))
            return Command::NULL_CMD;
        return m_queued[n - 1];
    }
    size_t queued_count() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_queued.size();
    }
    size_t connect_count() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_connects.size();
    }
    std::vector<Seen> events() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    bool wait_events(size_t n) {
        std::unique_lock<std::mutex> lock(m_lock);
        // Waits for at least n events, so more may be there already; a test that needs an exact
        // count checks it separately.
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_events.size() >= n; });
    }

    // Answers a queued command.
    void answer(const Command::ptr& cmd, const Error& error = Error::NoError) {
        // A failed ASSERT leaves this helper and not the calling test, so tests that go on to use
        // the command check it themselves as well.
        ASSERT_TRUE(cmd);
        cmd->m_error = error;
        complete_command(cmd);
    }
    // Answers the n-th connect request.
    void answer_connect(size_t n, const Error& error = Error::NoError) {
        // The handler is copied under the lock and run after its release. It can lead to
        // queue_and_arm on this same thread, which takes m_lock again and would deadlock if it
        // were still held.
        EventHandler handler;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            ASSERT_TRUE(m_cv.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return m_connects.size() >= n; }));
            handler = m_connects[n - 1];
        }
        // Set before the handler runs, so that the recoverer already finds the connection up when
        // it is told of the success.
        if (error == Error::NoError) m_connected = true;
        Event event;
        EventImpl::init_impl(event, Event::CONNECT, Command::generate_uuid(), error, ResultMap(),
                             handler);
        EventImpl::execute_handler(event);
    }
    // Authenticate, connect and log in, each answered with success.
    void recover_session(size_t first_queued = 1, size_t connect = 1) {
        // first_queued is the number of the AUTHENTICATE, the LOGIN is the one after it, and
        // connect is the number of the connect request. With (6, 2) the commands are 6 and 7 and
        // the second connect is answered; re-subscriptions then start at 8.
        Command::ptr auth = queued(first_queued);
        ASSERT_TRUE(auth);
        ASSERT_EQ(Command::AUTHENTICATE, auth->m_type);
        // The state flag goes up before the answer, here and for the log-in below, because the
        // answer runs the recoverer's next step before it returns.
        m_authenticated = true;
        answer(auth);
        answer_connect(connect);
        Command::ptr login = queued(first_queued + 1);
        ASSERT_TRUE(login);
        ASSERT_EQ(Command::LOGIN, login->m_type);
        m_logged_in = true;
        // Has to come before the answer: it drops a loss reported earlier in this recovery, while
        // one reported after it leads to another recovery once the subscriptions are answered.
        m_recoverer.clear_connection_disruption();  // the server's log-in response
        answer(login);
    }
    // What the consumer's close_connection leaves behind.
    void lose_session() { m_authenticated = m_connected = m_logged_in = false; }

    ConnectionRecoverer& m_recoverer;
    // Atomic because the recoverer's retry thread reads them while the test thread sets them.
    std::atomic<bool> m_authenticated{false}, m_connected{false}, m_logged_in{false};
    // Not guarded by a lock, so tests set it while no retry is running, before they answer the
    // command whose failure starts one.
    std::function<void()> m_on_logged_in_check;
    std::atomic<int> m_refused_connects{0};  // the next ones return an error at once
    TimerManager::ptr m_timers = std::make_shared<TimerManager>();
    // Guards the three vectors below. It is not held while a handler runs, since handlers come
    // back into this class and take it.
    std::mutex m_lock;
    // Shared by waits on commands, connects and events. The waiters look for different things,
    // hence notify_all and a predicate on every wait.
    std::condition_variable m_cv;
    // Nothing is taken out of these vectors, so the n-th command or connect keeps its number for
    // the whole test.
    std::vector<Command::ptr> m_queued;
    std::vector<EventHandler> m_connects;
    std::vector<Seen> m_events;
};

Args auth_args(bool force_input) {
    // Positions matter: the tests read the user name at index 1 to see which arguments were
    // replayed, and the force_input flag at index 7, the last of eight.
    return {std::string("127.0.0.1:1"),  std::string("user"), std::string("serial"),
            std::string("key-id"),       std::string("key"),  std::string("7"),
            std::string("/tmp/counter"), force_input};
}

Args sub_args(const std::string& topic) {
    // The topic has to come first, as topic_of reads index 0.
    return {topic, ZQConsumer::REQUIRE_SNAPSHOT, ZQConsumer::LIVE};
}

std::string topic_of(const Command::ptr& cmd) {
    // Throws boost::bad_any_cast if the first argument is not a std::string, so it is for commands
    // built by sub_args or replayed from them.
    return boost::any_cast<std::string>(cmd->m_args[0]);
}

class RecovererTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: records logged while the host and the recoverer go
    // away still find the sink. The host follows the recoverer because it keeps a reference to it.
    Log m_log;
    // Shortens the real waits between retries. The log still speaks of seconds: a wait logged as
    // 30 seconds is over well within the 10 seconds that queued() allows.
    ConnectionRecoverer m_recoverer{std::chrono::milliseconds(1)};
    FakeHost m_host{m_recoverer};
};

}  // namespace

TEST_F(RecovererTest, NoSubscriptionsRecoversSessionAndRaisesOneSuccessEvent) {
    // Leaves a completed AUTHENTICATE behind, whose arguments the recovery is then expected to
    // send again.
    m_host.application_command(Command::AUTHENTICATE, auth_args(false));
    m_recoverer.recover_connection(&m_host, ID1);
    EXPECT_TRUE(m_recoverer.ongoing_recovery());

    Command::ptr auth = m_host.queued(1);
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->m_async);
    EXPECT_EQ(8u, auth->m_args.size());
    EXPECT_EQ("user", boost::any_cast<std::string>(auth->m_args[1]));
    m_host.recover_session();

    // No log-in ever completed: the recovery asks for the files.
    Command::ptr login = m_host.queued(2);
    ASSERT_EQ(1u, login->m_args.size());
    EXPECT_TRUE(boost::any_cast<bool>(login->m_args[0]));

    std::vector<Seen> events = m_host.events();
    // The completions of AUTHENTICATE, CONNECT and LOGIN went to the recoverer's own handlers; the
    // application sees just the final event.
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(Event::CONNECTION_RECOVERY, events[0].type);
    EXPECT_EQ(0, events[0].code);
    // No HEARTBEAT command has completed in this test, so the time reported is zero.
    EXPECT_EQ("0", events[0].last_heartbeat);
    // AUTHENTICATE and LOGIN. The connect is not a queued command; it goes through connect_async.
    EXPECT_EQ(2u, m_host.queued_count());
    EXPECT_FALSE(m_recoverer.ongoing_recovery());
    EXPECT_TRUE(m_log.has("Attempting to recover connection (id " + ID1_TEXT + ")"));
    EXPECT_TRUE(m_log.has("Connection recovered successfully"));
}

TEST_F(RecovererTest, ResubscribesInTopicOrderAndListsFailuresInTheFinalEvent) {
    // Subscribed in the order c, a, b, so that the expected a, b, c below cannot come from the
    // order of the calls.
    for (const char* topic : {"c.topic", "a.topic", "b.topic"})
        m_host.application_command(Command::SUBSCRIBE, sub_args(topic));
    // A completed log-in is on record this time, so its false is replayed below in place of the
    // true that the test above gets without one.
    m_host.application_command(Command::LOGIN, {false});
    m_host.application_command(Command::HEARTBEAT, {});
    const auto heartbeat = m_recoverer.get_last_heartbeat_time();
    EXPECT_NE(std::chrono::system_clock::time_point{}, heartbeat);

    m_recoverer.recover_connection(&m_host, ID1);
    m_host.recover_session();
    EXPECT_FALSE(boost::any_cast<bool>(m_host.queued(2)->m_args[0]));

    // All three go out before any result.
    ASSERT_TRUE(m_host.queued(5));
    std::vector<std::string> topics;
    // Commands 1 and 2 were AUTHENTICATE and LOGIN, so the three subscriptions are 3 to 5.
    for (size_t n = 3; n <= 5; ++n) {
        EXPECT_EQ(Command::SUBSCRIBE, m_host.queued(n)->m_type);
        topics.push_back(topic_of(m_host.queued(n)));
    }
    EXPECT_EQ((std::vector<std::string>{"a.topic", "b.topic", "c.topic"}), topics);
    EXPECT_EQ(3u, m_host.queued(3)->m_args.size());
    EXPECT_TRUE(m_host.events().empty());
    EXPECT_TRUE(m_log.has("Attempting to recover 3 subscription(s)"));
    EXPECT_TRUE(m_log.has("Send subscribe request for a.topic"));

    m_host.answer(m_host.queued(3), Error(Error::ZQ_E_ACCESS, "Not entitled to a.topic"));
    m_host.answer(m_host.queued(4));
    // One event after two answers: the failed a.topic reached the application as a SUBSCRIBE
    // event, the successful b.topic raised none, and the final event waits for the third result.
    EXPECT_EQ(1u, m_host.events().size());
    m_host.answer(m_host.queued(5), Error(Error::ZQ_E_TIMEOUT, "Timed out in SUBSCRIBE"));

    const std::string text =
        "Connection recovery was only partially successful. The following subscription "
        "operations failed: (Error 13) Not entitled to a.topic (Error 14) Timed out in SUBSCRIBE";
    std::vector<Seen> events = m_host.events();
    ASSERT_EQ(3u, events.size());
    EXPECT_EQ(Event::SUBSCRIBE, events[0].type);
    EXPECT_EQ(13, events[0].code);
    EXPECT_EQ(Event::SUBSCRIBE, events[1].type);
    EXPECT_EQ(14, events[1].code);
    EXPECT_EQ(Event::CONNECTION_RECOVERY, events[2].type);
    EXPECT_EQ(7, events[2].code);
    EXPECT_EQ(text, events[2].description);
    // The event carries the heartbeat time as decimal text, in nanoseconds since the epoch.
    EXPECT_EQ(std::to_string(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(heartbeat.time_since_epoch())
                      .count()),
              events[2].last_heartbeat);
    EXPECT_TRUE(m_log.has(text));

    // The failed topics stay remembered for the next recovery.
    m_host.lose_session();
    m_recoverer.recover_connection(&m_host, ID1);
    // Five commands and one connect are used up, so this recovery authenticates with command 6,
    // logs in with 7 and connects with request 2. The subscriptions are then 8, 9 and 10, and
    // c.topic can be the tenth only if a.topic, which failed, was sent again too.
    m_host.recover_session(6, 2);
    ASSERT_TRUE(m_host.queued(10));
    EXPECT_EQ("c.topic", topic_of(m_host.queued(10)));
}

// What the completed commands leave for the next recovery to replay.
TEST_F(RecovererTest, RecordsOnlySuccessfulCommandsByTopicAsPassed) {
    struct Step {
        Command::Type type;
        Args args;
        Error error;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // The topics the next recovery is expected to subscribe, in that order. In "unsubscribe
        // forgets", a and b are subscribed and a is given up, which leaves b.
        std::vector<std::string> resubscribed;
    };
    const Error failed(Error::ZQ_E_ACCESS, "denied");
    const std::vector<Case> cases = {
        {"failed subscribe", {{Command::SUBSCRIBE, sub_args("a"), failed}}, {}},
        {"unsubscribe forgets",
         {{Command::SUBSCRIBE, sub_args("a"), Error::NoError},
          {Command::SUBSCRIBE, sub_args("b"), Error::NoError},
          {Command::UNSUBSCRIBE, {std::string("a")}, Error::NoError}},
         {"b"}},
        {"failed unsubscribe",
         {{Command::SUBSCRIBE, sub_args("a"), Error::NoError},
          {Command::UNSUBSCRIBE, {std::string("a")}, failed}},
         {"a"}},
        {"other spellings forget nothing",
         {{Command::SUBSCRIBE, sub_args("a.b"), Error::NoError},
          {Command::UNSUBSCRIBE, {std::string("A.B")}, Error::NoError},
          {Command::UNSUBSCRIBE, {std::string("a.b|")}, Error::NoError}},
         {"a.b"}},
        {"topic that is no text",
         {{Command::SUBSCRIBE, {42, ZQConsumer::REQUIRE_SNAPSHOT}, Error::NoError},
          {Command::UNSUBSCRIBE, {}, Error::NoError}},
         {}},
    };
    for (const Case& c : cases) {
        ConnectionRecoverer recoverer(std::chrono::milliseconds(1));
        FakeHost host(recoverer);
        // Malformed arguments pass through here as well, a number as the topic and an empty list:
        // the recoverer has to ignore them without throwing.
        for (const Step& step : c.steps) host.application_command(step.type, step.args, step.error);
        // With the whole session up, the recovery goes straight to the subscriptions, so every
        // queued command has a topic for topic_of to read.
        host.m_authenticated = host.m_connected = host.m_logged_in = true;
        recoverer.recover_connection(&host, ID1);
        std::vector<std::string> topics;
        // Counts without waiting, because recover_connection queues the subscriptions on this
        // thread before it returns. A case that expects none therefore costs no time-out.
        for (size_t n = 1; n <= host.queued_count(); ++n)
            topics.push_back(topic_of(host.queued(n)));
        EXPECT_EQ(c.resubscribed, topics) << c.name;
    }
}

TEST_F(RecovererTest, ForcedInputIsReplayedUnforcedAndFailedAuthenticationKeptOut) {
    m_host.application_command(Command::AUTHENTICATE, auth_args(true));
    Args wrong = auth_args(false);
    wrong[1] = std::string("someone-else");
    // Completed later than the good one but with an error, so the replay below must still carry
    // "user" and not "someone-else".
    m_host.application_command(Command::AUTHENTICATE, wrong, Error(Error::ZQ_E_ACCESS, "bad key"));
    m_recoverer.recover_connection(&m_host, ID1);
    Command::ptr auth = m_host.queued(1);
    ASSERT_TRUE(auth);
    ASSERT_EQ(8u, auth->m_args.size());
    EXPECT_EQ("user", boost::any_cast<std::string>(auth->m_args[1]));
    // The application passed true here; the replay has to turn it into false and leave the other
    // arguments in place.
    EXPECT_FALSE(boost::any_cast<bool>(auth->m_args[7]));
}

TEST_F(RecovererTest, StepsWhoseStateHoldsAreSkipped) {
    struct Case {
        bool authenticated, connected, logged_in;
        Command::Type first_queued;  // STOP: none
        size_t connects;
    };
    const Case cases[] = {
        {true, false, false, Command::LOGIN, 1},
        {true, true, false, Command::LOGIN, 0},
        {true, true, true, Command::SUBSCRIBE, 0},
    };
    for (const Case& c : cases) {
        ConnectionRecoverer recoverer(std::chrono::milliseconds(1));
        FakeHost host(recoverer);
        // Gives the third case something to queue: with the session whole and no subscription on
        // record the recovery would end without any command.
        host.application_command(Command::SUBSCRIBE, sub_args("a"));
        host.m_authenticated = c.authenticated;
        host.m_connected = c.connected;
        host.m_logged_in = c.logged_in;
        recoverer.recover_connection(&host, ID1);
        // Answered just where a connect is expected, since answer_connect would otherwise wait its
        // full 10 seconds and fail. In the first case the LOGIN is queued only after this answer.
        if (c.connects) host.answer_connect(1);
        Command::ptr first = host.queued(1);
        ASSERT_TRUE(first);
        EXPECT_EQ(c.first_queued, first->m_type);
        EXPECT_EQ(c.connects, host.connect_count());
    }

    // Nothing at all to do: finished at once, on this thread, and only once.
    m_host.m_authenticated = m_host.m_connected = m_host.m_logged_in = true;
    m_recoverer.recover_connection(&m_host, ID1);
    EXPECT_EQ(0u, m_host.queued_count());
    EXPECT_EQ(0u, m_host.connect_count());
    // Checked without waiting, which holds only if the event was raised before recover_connection
    // returned.
    ASSERT_EQ(1u, m_host.events().size());
    EXPECT_EQ(Event::CONNECTION_RECOVERY, m_host.events()[0].type);
    EXPECT_FALSE(m_recoverer.ongoing_recovery());
}

TEST_F(RecovererTest, FailingStepsAreRetriedWithDoublingWaitCappedAtThirty) {
    m_host.application_command(Command::AUTHENTICATE, auth_args(false));
    m_recoverer.recover_connection(&m_host, ID1);
    // The wait doubles from 1 to 16; the next would be 32 and is cut to 30. The repeated 30s show
    // that it stays there.
    const int waits[] = {1, 2, 4, 8, 16, 30, 30, 30};
    size_t n = 1;
    for (int wait : waits) {
        Command::ptr auth = m_host.queued(n++);
        ASSERT_TRUE(auth);
        ASSERT_EQ(Command::AUTHENTICATE, auth->m_type);
        EXPECT_EQ("user", boost::any_cast<std::string>(auth->m_args[1]));
        m_host.answer(auth, Error(Error::ZQ_E_ACCESS, "bad key"));
        // The failure is logged inside answer() on this thread, so has() is enough. Lines written
        // by a later retry need wait_for.
        EXPECT_TRUE(
            m_log.has("Connection recovery failed at AUTHENTICATE with error 13: bad key. "
                      "Will retry after " +
                      std::to_string(wait) + " seconds."))
            << wait;
    }

    // A retry needs only the steps that are still missing; a connect
    // refused at once or failing later is retried the same way.
    ASSERT_TRUE(m_host.queued(n));
    // The flag goes up although the command is answered with an error: the retry looks at the
    // session's state, skips AUTHENTICATE and goes on to the connect. After eight waits n is 9,
    // the ninth AUTHENTICATE.
    m_host.m_authenticated = true;
    m_host.m_refused_connects = 1;
    m_host.answer(m_host.queued(n), Error(Error::ZQ_E_TIMEOUT, "Timed out in AUTHENTICATE"));
    EXPECT_TRUE(
        m_log.wait_for("Connection recovery failed at CONNECT with error 10: No route. "
                       "Will retry after 30 seconds."));
    // Connect 1 was the refused one, so the request made by the following retry is number 2.
    m_host.answer_connect(2, Error(Error::ZQ_E_NO_CONN, "Connection refused"));
    EXPECT_TRUE(
        m_log.has("Connection recovery failed at CONNECT with error 10: Connection "
                  "refused. Will retry after 30 seconds."));
    m_host.answer_connect(3);
    Command::ptr login = m_host.queued(n + 1);
    ASSERT_TRUE(login);
    EXPECT_EQ(Command::LOGIN, login->m_type);
    // AUTHENTICATE and CONNECT are behind it by now, yet the wait logged below is still 30:
    // progress within a recovery does not set the back-off back to 1.
    m_host.answer(login, Error(Error::ZQ_E_TIMEOUT, "Timed out in LOGIN"));
    EXPECT_TRUE(
        m_log.has("Connection recovery failed at LOGIN with error 14: Timed out in "
                  "LOGIN. Will retry after 30 seconds."));
    ASSERT_TRUE(m_host.queued(n + 2));
    EXPECT_EQ(Command::LOGIN, m_host.queued(n + 2)->m_type);

    // Failed steps are logged and not raised as events; the application hears nothing until the
    // recovery ends.
    EXPECT_TRUE(m_host.events().empty());
    EXPECT_TRUE(m_recoverer.ongoing_recovery());
}

TEST_F(RecovererTest, LossDuringRecoveryRestartsItOnlyAfterTheLogIn) {
    // Reported while authenticating: the recovery's log-in covers it.
    m_recoverer.recover_connection(&m_host, ID1);
    m_recoverer.recover_connection(&m_host, ID2);
    EXPECT_TRUE(
        m_log.has("Attempted recovery, but there is already an ongoing attempt for connection id " +
                  ID2_TEXT));
    // recover_session clears the reported loss just before it answers the log-in, so the recovery
    // ends with one event and no third command.
    m_host.recover_session();
    ASSERT_EQ(1u, m_host.events().size());
    EXPECT_EQ(2u, m_host.queued_count());

    // Reported while re-subscribing: one more recovery, same id.
    m_host.application_command(Command::SUBSCRIBE, sub_args("a"));
    m_host.lose_session();
    m_recoverer.recover_connection(&m_host, ID1);
    // The first recovery used two commands and one connect, so this one has AUTHENTICATE 3, LOGIN
    // 4, connect 2 and the subscription as command 5.
    m_host.recover_session(3, 2);
    Command::ptr sub = m_host.queued(5);
    ASSERT_TRUE(sub);
    // This loss comes after the log-in cleared the earlier ones, so it is still on record when the
    // last subscription is answered.
    m_host.lose_session();
    m_recoverer.recover_connection(&m_host, ID2);
    // Ends the recovery with its event and starts the next one from the same call. The restart
    // keeps ID1, the id of the recovery it follows, although the loss was reported with ID2.
    m_host.answer(sub);
    ASSERT_EQ(2u, m_host.events().size());
    EXPECT_EQ(Event::CONNECTION_RECOVERY, m_host.events()[1].type);
    EXPECT_TRUE(m_log.has("Connection " + ID1_TEXT +
                          " disrupted during resubscribe, attempting recovery again"));
    EXPECT_TRUE(m_recoverer.ongoing_recovery());
    Command::ptr again = m_host.queued(6);
    ASSERT_TRUE(again);
    EXPECT_EQ(Command::AUTHENTICATE, again->m_type);
}

TEST_F(RecovererTest, RestartOnTheRetryThreadDoesNotJoinItself) {
    m_recoverer.recover_connection(&m_host, ID1);
    // The retry finds the session whole, but a loss is reported after its
    // log-in check: the recovery finishes and restarts on the retry thread.
    std::atomic<bool> armed{true};
    m_host.m_on_logged_in_check = [&] {
        // exchange lets the loss be reported once. Without it the restarted recovery would meet
        // the same hook, report another loss and go round again.
        if (armed.exchange(false)) m_recoverer.recover_connection(&m_host, ID2);
    };
    m_host.m_authenticated = m_host.m_connected = m_host.m_logged_in = true;
    // The failure is what moves the work to the retry thread; with all three flags up, the retry
    // then has no command to queue.
    m_host.answer(m_host.queued(1), Error(Error::ZQ_E_ACCESS, "bad key"));
    // One event for the recovery that finished and one for its restart.
    ASSERT_TRUE(m_host.wait_events(2));
    EXPECT_TRUE(
        m_log.has("Attempted recovery, but there is already an ongoing attempt for connection id " +
                  ID2_TEXT));
    EXPECT_TRUE(m_log.has("Connection " + ID1_TEXT +
                          " disrupted during resubscribe, attempting recovery again"));
    for (const Seen& seen : m_host.events()) EXPECT_EQ(Event::CONNECTION_RECOVERY, seen.type);
    m_recoverer.stop();
    // Counted after stop(), when no retry can add to it: a third event would mean another restart.
    EXPECT_EQ(2u, m_host.events().size());
    EXPECT_EQ(1u, m_host.queued_count());
}

// The consumer asks whether it runs on a retry thread (its destruction must
// not run there): true inside the retry's steps, false elsewhere.
TEST_F(RecovererTest, TellsWhetherTheCallerIsARetryThread) {
    EXPECT_FALSE(m_recoverer.on_retry_thread());
    m_recoverer.recover_connection(&m_host, ID1);
    // -1 means the hook has not run yet, which keeps that apart from an answer of false, stored as
    // 0.
    std::atomic<int> seen{-1};
    m_host.m_on_logged_in_check = [&] { seen = m_recoverer.on_retry_thread() ? 1 : 0; };
    // The retry finds the session whole and checks the log-in on its thread.
    m_host.m_authenticated = m_host.m_connected = m_host.m_logged_in = true;
    m_host.answer(m_host.queued(1), Error(Error::ZQ_E_ACCESS, "bad key"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.load() < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(1, seen.load());
    EXPECT_FALSE(m_recoverer.on_retry_thread());
    m_recoverer.stop();
}

TEST_F(RecovererTest, StopWakesAWaitingRetryWhichNeverReachesTheHost) {
    // With this base the first wait lasts a minute, far longer than the test, so a second command
    // could come only from a wait that was cut short and then wrongly retried.
    ConnectionRecoverer recoverer(std::chrono::seconds(60));
    FakeHost host(recoverer);
    recoverer.recover_connection(&host, ID1);
    host.answer(host.queued(1), Error(Error::ZQ_E_ACCESS, "bad key"));
    const auto before = std::chrono::steady_clock::now();
    recoverer.stop();
    // Well under the 60 seconds of the wait, so stop() must have woken it and not sat it out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(1u, host.queued_count());

    // Stopped for good: no new recovery, no further step.
    recoverer.recover_connection(&host, ID2);
    EXPECT_EQ(1u, host.queued_count());
    // A second stop() has to be harmless.
    recoverer.stop();

    ConnectionRecoverer pending(std::chrono::milliseconds(1));
    FakeHost pending_host(pending);
    pending.recover_connection(&pending_host, ID1);
    Command::ptr auth = pending_host.queued(1);
    // Stopped while the AUTHENTICATE is still unanswered and no retry is waiting. The late success
    // that follows must lead neither to a connect nor to an event.
    pending.stop();
    pending_host.answer(auth);
    EXPECT_EQ(0u, pending_host.connect_count());
    EXPECT_TRUE(pending_host.events().empty());
}
