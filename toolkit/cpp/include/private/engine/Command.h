// Command: one queued consumer operation or internal event (type, arguments,
// id, completion latch, time-out timer, results). Created and filled by the
// calling thread, then handed between the consumer's threads only through
// its queues and shared owners. complete() lets exactly one of the possible
// finishers (server reply, time-out, shut-down) finish it; the handler's
// results reach another thread only through their published copy.
#pragma once

#include <atomic>
#include <boost/any.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "Event.h"
#include "private/engine/LockingSet.h"
#include "private/engine/SimpleLatch.h"
#include "private/timers/TimerManager.h"
#include "private/values/EventHandler.h"
#include "private/values/ResultMap.h"
#include "vorn/text/vorn_EnumText.h"

namespace Tervane {
namespace Quillora {

class Command {
public:
    typedef std::shared_ptr<Command> ptr;

    // Values 0 to 12 are the event types: a completed command becomes the
    // event of the same value.
    enum Type : int32_t {
        STOP = Event::STOP,
        AUTHENTICATE = Event::AUTHENTICATE,
        CONNECTION_CHANGED = Event::CONNECTION_CHANGED,
        CONNECTION_RECOVERY = Event::CONNECTION_RECOVERY,
        CONNECT = Event::CONNECT,
        DISCONNECT = Event::DISCONNECT,
        LOGIN = Event::LOGIN,
        SUBSCRIBE = Event::SUBSCRIBE,
        UNSUBSCRIBE = Event::UNSUBSCRIBE,
        REQUEST_FILE = Event::REQUEST_FILE,
        SNAPSHOT_COMPLETE = Event::SNAPSHOT_COMPLETE,
        RECOVER = Event::RECOVER,
        RECOVERY_COMPLETE = Event::RECOVERY_COMPLETE,
        SERVER_MESSAGE = 13,
        HEARTBEAT = 14,
        SNAPSHOT_COMPLETE_ACK = 15,
        COUNT = 16,
    };

    static const ptr NULL_CMD;
    static const vorn::EnumTexts<Type> TYPE_NAMES;
    // Ids of the consumer's own threads: synchronous operations are refused
    // there. Never destroyed: a consumer left running at exit still uses it.
    static LockingSet<std::thread::id>& s_callback_threads;

    // Fills the command; refuses a synchronous command from a registered
    // thread with ZQ_E_INVAL.
    Error init(Type type, const std::vector<boost::any>& args, bool async,
               const TimerManager::ptr& timer_manager, uint32_t timeout,
               const EventHandler& handler);

    // True for types whose completion waits for a reply of the feed server.
    bool has_delayed_response() const;

    // Claims the completion: true for the first call after init only, which
    // also cancels the time-out timer and opens the latch; every later call
    // (a reply after a time-out, a second reply) returns false and must be
    // dropped. The winner sets m_error and m_results before calling.
    bool complete();
    // The claim of a synchronous caller whose wait ran out: like complete(),
    // but the command remembers it, so that a success that still follows can
    // be told apart (complete_late).
    bool give_up_wait();
    // True once for a command claimed by give_up_wait: its late completion.
    bool complete_late();
    bool wait_given_up() const { return m_state.load() >= WAIT_GIVEN_UP; }
    bool is_completed() const { return m_state.load() != OPEN; }

    // HEARTBEAT: its reply time-out (timer thread) marks the command instead
    // of writing m_args, which the handler may be reading; the command thread
    // makes the first argument true when it takes a marked command.
    void mark_heartbeat_timed_out() { m_heartbeat_timed_out.store(true); }
    bool heartbeat_timed_out() const { return m_heartbeat_timed_out.load(); }

    // A copy of m_results as the handler left them when it returned, made by
    // the command thread for a time-out on the timer thread, which must not
    // read m_results (a reply may be writing them). Null until published.
    void publish_results();
    std::shared_ptr<const ResultMap> published_results() const;

    static std::string to_string(Type type);
    static boost::uuids::uuid generate_uuid();

    // Registers the calling thread as one of the consumer's own threads until
    // it ends: its id leaves s_callback_threads at thread exit, so a later
    // thread that reuses the id is not refused. Call it from the thread itself.
    static void register_callback_thread();

    boost::uuids::uuid m_id{};
    bool m_async = false;
    Type m_type = STOP;
    Error m_error;
    std::vector<boost::any> m_args;
    std::shared_ptr<SimpleLatch> m_done;
    EventHandler m_handler;
    TimerManager::TimerPtr m_timer;
    ResultMap m_results;
    bool m_suppress_response = false;
    uint32_t m_timeout = 0;  // seconds; 0 means no limit
    // Set by CommandEngine::post: work run on the command thread in place
    // of a handler.
    std::function<void()> m_task;

private:
    enum State { OPEN, COMPLETED, WAIT_GIVEN_UP, COMPLETED_LATE };
    bool claim(State state);

    std::atomic<int> m_state{OPEN};
    std::atomic<bool> m_heartbeat_timed_out{false};
    mutable std::mutex m_published_lock;  // leaf: m_published
    std::shared_ptr<const ResultMap> m_published;
};

}  // namespace Quillora
}  // namespace Tervane
