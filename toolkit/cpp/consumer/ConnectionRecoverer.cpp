// The connection recoverer: the records kept from completed commands, the
// recovery's steps as asynchronous commands queued through the host, the
// retry thread and its back-off, and the final CONNECTION_RECOVERY event.
// Touches the consumer only through RecoveryHost, never under m_lock.
#include "private/consumer/ConnectionRecoverer.h"

#include <algorithm>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <memory>
#include <sstream>
#include <utility>

#include "private/timers/ThreadOwner.h"
#include "private/values/EventImpl.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

namespace {
// Index of force_input among an AUTHENTICATE command's arguments.
const size_t FORCE_INPUT_ARG = 7;

// The closure is the raw this pointer that issue() and do_connect() put into their handlers, so
// the recoverer has to outlive the events of the commands it queued.
ConnectionRecoverer* recoverer_of(void* closure) {
    return static_cast<ConnectionRecoverer*>(closure);
}
}  // namespace

// The single true argument is what a recovery logs in with if no LOGIN has completed yet. The
// back-off counts in retry_unit, so a shorter unit shrinks all the waits in proportion.
ConnectionRecoverer::ConnectionRecoverer(std::chrono::milliseconds retry_unit)
    : m_login{boost::any(true)}, m_retry_unit(retry_unit) {}

ConnectionRecoverer::~ConnectionRecoverer() { stop(); }

// ---- records ----------------------------------------------------------------

bool ConnectionRecoverer::parse_topic(const Arguments& args, std::string& topic) {
    // The pointer form of any_cast yields null for another type instead of throwing, so missing
    // and mistyped topics both end in false.
    const std::string* text = args.empty() ? nullptr : boost::any_cast<std::string>(&args[0]);
    if (!text) return false;
    topic = *text;
    return true;
}

// Keeps the arguments of successful commands for a later replay; a null or failed command changes
// nothing.
void ConnectionRecoverer::update(const Command::ptr& cmd) {
    if (!cmd || cmd->m_error != Error::NoError) return;
    std::string topic;
    switch (cmd->m_type) {
        case Command::AUTHENTICATE: {
            // Edited as a copy, which leaves the completed command as it was. Index 7 exists only
            // with eight or more arguments, and a bool found there becomes false whatever its
            // value.
            Arguments args = cmd->m_args;
            // A forced input of the counter is a one-off: replaying it would
            // rewind the counter file.
            if (args.size() > FORCE_INPUT_ARG && boost::any_cast<bool>(&args[FORCE_INPUT_ARG]))
                args[FORCE_INPUT_ARG] = false;
            std::lock_guard<std::mutex> lock(m_lock);
            m_authentication = std::move(args);
            break;
        }
        case Command::LOGIN: {
            std::lock_guard<std::mutex> lock(m_lock);
            m_login = cmd->m_args;
            break;
        }
        case Command::SUBSCRIBE:
        case Command::UNSUBSCRIBE: {
            if (!parse_topic(cmd->m_args, topic)) {
                // Thrown here, the error would end the completing thread.
                VORN_ERROR("Unable to record "
                           << Command::to_string(cmd->m_type)
                           << " for recovery: its first argument is not a topic");
                return;
            }
            // Keyed by topic: subscribing twice keeps the latest arguments and is replayed once,
            // and erasing an unknown topic does nothing.
            std::lock_guard<std::mutex> lock(m_lock);
            if (cmd->m_type == Command::SUBSCRIBE)
                m_subscriptions[topic] = cmd->m_args;
            else
                m_subscriptions.erase(topic);
            break;
        }
        case Command::HEARTBEAT: {
            std::lock_guard<std::mutex> lock(m_lock);
            m_last_heartbeat = std::chrono::system_clock::now();
            break;
        }
        default:
            break;
    }
}

std::chrono::system_clock::time_point ConnectionRecoverer::get_last_heartbeat_time() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_last_heartbeat;
}

void ConnectionRecoverer::clear_connection_disruption() { m_connection_disrupted.store(false); }

// Null once stopped or when no recovery has set a host, which makes the calling step give up
// quietly. The pointer is used after the lock is released, so the host has to stay alive until
// stop() has returned and no step is still running.
RecoveryHost* ConnectionRecoverer::host() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stopped.load() ? nullptr : m_host;
}

// ---- starting and choosing the steps ------------------------------------------

void ConnectionRecoverer::recover_connection(RecoveryHost* host,
                                             const boost::uuids::uuid& connection_id) {
    // Set even if a recovery is already under way: finish_recovery() reads it at the end and
    // starts over when the loss came after the log-in step.
    m_connection_disrupted.store(true);
    if (m_stopped.load()) return;
    // The exchange lets one of several simultaneous callers through; the others leave with just
    // the flag set.
    if (m_ongoing_recovery.exchange(true)) {
        VORN_INFO("Attempted recovery, but there is already an ongoing attempt for connection id "
                  << boost::uuids::to_string(connection_id));
        return;
    }
    VORN_INFO("Attempting to recover connection (id " << boost::uuids::to_string(connection_id)
                                                      << ")");
    reset_transient_state();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_host = host;
        m_connection_id = connection_id;
    }
    attempt_recovery();
}

// Clears the state of one recovery and puts the back-off at 1 again. The recorded authentication,
// log-in and subscriptions survive, as the new recovery replays them. The join comes before the
// lock because a retry thread needs m_lock to finish.
void ConnectionRecoverer::reset_transient_state() {
    join_retry_threads();
    std::lock_guard<std::mutex> lock(m_lock);
    m_host = nullptr;
    m_connection_id = boost::uuids::nil_uuid();
    m_subscribe_errors.clear();
    m_retry_sec = 1;
    m_expected_sub_responses = 0;
    m_received_sub_responses = 0;
}

// Also the entry point of each retry. Every step up to the log-in first checks whether its goal
// already holds, so a retry after a failed log-in on a live connection goes straight back to
// logging in.
void ConnectionRecoverer::attempt_recovery() {
    RecoveryHost* consumer = host();
    if (!consumer) return;
    if (consumer->authenticated())
        do_connect();
    else
        do_authenticate();
}

// Returns once the command is queued; its outcome arrives later in the static handler, which gets
// this recoverer back through the closure.
void ConnectionRecoverer::issue(RecoveryHost* consumer, Command::Type type, const Arguments& args,
                                ZQConsumer::EventCallback handler) {
    Command::ptr cmd = std::make_shared<Command>();
    EventHandler step_handler;
    step_handler.callback = handler;
    step_handler.closure = this;
    // Asynchronous: never refused.
    cmd->init(type, args, true, consumer->timer_manager(), consumer->timeout_sec(), step_handler);
    consumer->queue_and_arm(cmd);
}

void ConnectionRecoverer::do_authenticate() {
    RecoveryHost* consumer = host();
    if (!consumer) return;
    Arguments args;
    {
        // The lock covers the copy alone. Holding it while queueing could deadlock, because
        // update() takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(m_lock);
        args = m_authentication;
    }
    issue(consumer, Command::AUTHENTICATE, args, &ConnectionRecoverer::authenticate_handler);
}

void ConnectionRecoverer::do_connect() {
    RecoveryHost* consumer = host();
    if (!consumer) return;
    // An existing connection produces no connect event, so the next step is called directly.
    if (consumer->connected()) {
        do_log_in();
        return;
    }
    EventHandler handler;
    handler.callback = &ConnectionRecoverer::connect_handler;
    handler.closure = this;
    Error refused = consumer->connect_async(handler);
    if (refused == Error::NoError) return;
    // No event will follow a refused connect: fail the step here so the
    // recovery retries instead of waiting for ever.
    Event event;
    EventImpl::init_impl(event, Event::CONNECT, boost::uuids::nil_uuid(), refused, ResultMap(),
                         handler);
    handle_fatal_error(event);
}

void ConnectionRecoverer::do_log_in() {
    RecoveryHost* consumer = host();
    if (!consumer) return;
    // Losses reported up to here are answered by this log-in (made now or
    // still holding); only a later one restarts the recovery at its end. A
    // skipped log-in brings no log-in response to clear the flag, and the
    // recovery would otherwise restart itself for ever.
    m_connection_disrupted.store(false);
    // Tested after the flag is cleared. The other way round, a loss reported between the test and
    // the clearing would be wiped out and never recovered.
    if (consumer->logged_in()) {
        do_subscribe();
        return;
    }
    Arguments args;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        args = m_login;
    }
    issue(consumer, Command::LOGIN, args, &ConnectionRecoverer::log_in_handler);
}

void ConnectionRecoverer::do_subscribe() {
    RecoveryHost* consumer = host();
    if (!consumer) return;
    // A copy: an application's subscribe may complete while the commands go out.
    std::map<std::string, Arguments> subscriptions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        subscriptions = m_subscriptions;
        // Set before the first command goes out, since a response may arrive while the loop below
        // is still sending.
        m_expected_sub_responses = subscriptions.size();
    }
    // Without commands there is no response to trigger the end, so it is called here.
    if (subscriptions.empty()) {
        finish_recovery();
        return;
    }
    VORN_INFO("Attempting to recover " << subscriptions.size() << " subscription(s)");
    for (const auto& entry : subscriptions) {
        VORN_INFO("Send subscribe request for " << entry.first);
        issue(consumer, Command::SUBSCRIBE, entry.second, &ConnectionRecoverer::subscribe_handler);
    }
}

// ---- step results -------------------------------------------------------------

void ConnectionRecoverer::step_done(const Event& event, void* closure,
                                    void (ConnectionRecoverer::*next)()) {
    ConnectionRecoverer* self = recoverer_of(closure);
    // A late event after stop() starts neither a further step nor a retry.
    if (self->m_stopped.load()) return;
    if (event.error() != Error::NoError)
        self->handle_fatal_error(event);
    else
        (self->*next)();
}

// The handlers form the chain authenticate, connect, log in, subscribe: each success queues the
// next step, and an error leads to the retry thread.
void ConnectionRecoverer::authenticate_handler(const Event& event, void* closure) {
    step_done(event, closure, &ConnectionRecoverer::do_connect);
}

void ConnectionRecoverer::connect_handler(const Event& event, void* closure) {
    step_done(event, closure, &ConnectionRecoverer::do_log_in);
}

void ConnectionRecoverer::log_in_handler(const Event& event, void* closure) {
    step_done(event, closure, &ConnectionRecoverer::do_subscribe);
}

// Counts failures as well as successes, since a failed subscription is reported but does not
// restart the recovery. With three subscriptions of which one fails, the count goes 1, 2, 3; the
// third response ends the recovery with one stored error.
void ConnectionRecoverer::subscribe_handler(const Event& event, void* closure) {
    ConnectionRecoverer* self = recoverer_of(closure);
    if (self->m_stopped.load()) return;
    RecoveryHost* consumer = nullptr;
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(self->m_lock);
        // Read directly because host() would lock m_lock a second time.
        consumer = self->m_host;
        ++self->m_received_sub_responses;
        if (event.error() != Error::NoError) self->m_subscribe_errors.push_back(event);
        // Compared under the same lock as the increment, so exactly one handler sees the counts
        // meet and finishes the recovery.
        last = self->m_received_sub_responses == self->m_expected_sub_responses;
    }
    if (event.error() != Error::NoError && consumer) {
        // Called without the lock, as application code may call back into the consumer.
        EventHandler app = consumer->get_event_handler();
        if (app.callback) app.callback(event, app.closure);
    }
    if (last) self->finish_recovery();
}

// ---- the end of a recovery ----------------------------------------------------

void ConnectionRecoverer::finish_recovery() {
    // Everything needed is copied under one lock, so the report is consistent and the completion
    // below can run unlocked.
    RecoveryHost* consumer = nullptr;
    boost::uuids::uuid connection_id;
    std::vector<Event> failures;
    std::chrono::system_clock::time_point last_heartbeat;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stopped.load()) return;
        consumer = m_host;
        connection_id = m_connection_id;
        failures = m_subscribe_errors;
        last_heartbeat = m_last_heartbeat;
    }
    if (!consumer) return;

    Command::ptr cmd = std::make_shared<Command>();
    // This command is never queued: it is filled in here and handed straight to complete_command()
    // to carry the final event to the application's handler.
    cmd->init(Command::CONNECTION_RECOVERY, Arguments(), true, consumer->timer_manager(), 0,
              consumer->get_event_handler());
    // Nanoseconds since the epoch as decimal text: 1.5 seconds after it would read "1500000000".
    cmd->m_results["LastHeartbeat"] = std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(last_heartbeat.time_since_epoch())
            .count());

    std::ostringstream outcome;
    if (failures.empty()) {
        outcome << "Connection recovered successfully";
    } else {
        outcome << "Connection recovery was only partially successful. The following "
                   "subscription operations failed:";
        for (const Event& failed : failures)
            outcome << " (Error " << static_cast<int>(failed.error().code()) << ") "
                    << failed.error().description();
        // Even one failed subscription makes the final event an error, though the connection
        // itself is up again.
        cmd->m_error = Error(Error::ZQ_E_PROTOCOL, outcome.str());
    }
    VORN_INFO(outcome.str());
    consumer->complete_command(cmd);
    // Lowered before the disruption flag is read. A loss reported earlier has merely set that flag
    // and is picked up below; one reported later can start its own recovery. If both happen, the
    // exchange in recover_connection() admits one.
    m_ongoing_recovery.store(false);

    if (m_connection_disrupted.load()) {
        VORN_INFO("Connection " << boost::uuids::to_string(connection_id)
                                << " disrupted during resubscribe, attempting recovery again");
        recover_connection(consumer, connection_id);
    }
}

// ---- failures and the retry thread --------------------------------------------

void ConnectionRecoverer::handle_fatal_error(const Event& event) {
    // Handles failures of the steps before subscribing. m_ongoing_recovery stays set during the
    // wait, so further loss reports don't start a second recovery. Retries have no limit; they end
    // with success or stop().
    int retry_sec = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        retry_sec = m_retry_sec;
    }
    VORN_INFO("Connection recovery failed at "
              << Event::to_string(event.type()) << " with error "
              << static_cast<int>(event.error().code()) << ": " << event.error().description()
              << ". Will retry after " << retry_sec << " seconds.");
    // Empties m_retry_thread before the next start, because assigning to a joinable std::thread
    // ends the process.
    join_retry_threads();
    start_retry_thread();
}

void ConnectionRecoverer::start_retry_thread() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Checked under the lock stop() sets it under: a thread started here is
    // always seen and joined by stop().
    if (m_stopped.load()) return;
    m_retry_thread = std::thread(ThreadOwner::inherit([this] { retry_after_wait(); }));
}

void ConnectionRecoverer::retry_after_wait() {
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_retry_sec > 0) {
            // A spurious wake-up waits on for the remaining time.
            const auto deadline = std::chrono::steady_clock::now() + m_retry_unit * m_retry_sec;
            // The wait releases m_lock and tests the predicate before sleeping, so a stop() that
            // came first ends it at once.
            m_retry_cv.wait_until(lock, deadline, [this] { return m_stopped.load(); });
        }
        if (m_stopped.load()) return;
        // Doubled after the wait, so the waits run 1, 2, 4, 8 units and so on up to MAX_RETRY_SEC.
        m_retry_sec = std::min(m_retry_sec * 2, static_cast<int>(MAX_RETRY_SEC));
    }
    // Runs the next step on this thread without the lock. A connect refused here leads back to
    // handle_fatal_error() on this same thread.
    attempt_recovery();
}

// The threads are moved out under the lock but joined without it, as a retry thread needs m_lock
// to come to its end.
void ConnectionRecoverer::join_retry_threads() {
    std::thread threads[2];
    {
        std::lock_guard<std::mutex> lock(m_lock);
        threads[0] = std::move(m_retry_thread);
        threads[1] = std::move(m_retired_thread);
    }
    for (std::thread& thread : threads) {
        if (!thread.joinable()) continue;
        // A thread can't join itself, so it is parked for a later caller. If retry thread A has
        // its connect refused, it parks itself and starts B; if B fails likewise, it joins A,
        // parks itself and starts C.
        if (thread.get_id() == std::this_thread::get_id()) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_retired_thread = std::move(thread);
        } else {
            thread.join();
        }
    }
}

// Looks at both slots, since a running retry thread may already have been parked as retired.
bool ConnectionRecoverer::on_retry_thread() const {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(m_lock);
    return m_retry_thread.get_id() == self || m_retired_thread.get_id() == self;
}

void ConnectionRecoverer::stop() {
    {
        // Setting the flag under the lock closes the gap between the waiter's test and its sleep,
        // in which the notification would be missed. Nothing here clears the flag again, so a
        // stopped recoverer stays stopped.
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopped.store(true);
    }
    m_retry_cv.notify_all();
    join_retry_threads();
    // Only left when called on the retry thread itself, which is about to
    // return and touches nothing after this.
    std::lock_guard<std::mutex> lock(m_lock);
    // A std::thread that is still joinable ends the process when destroyed, so the parked one is
    // let go.
    if (m_retired_thread.joinable()) m_retired_thread.detach();
}

}  // namespace Quillora
}  // namespace Tervane
