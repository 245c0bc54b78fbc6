// Commands: filling, the type names, ids and the registered callback threads.
// init runs on the calling application thread; complete() on whichever
// thread finishes the command first; publish_results on the command thread.
#include "private/engine/Command.h"

#include <boost/uuid/random_generator.hpp>

#include "private/timers/ForkMutex.h"

namespace Tervane {
namespace Quillora {

const Command::ptr Command::NULL_CMD;

namespace {

typedef Command C;
constexpr vorn::EnumText<Command::Type> TYPE_TEXTS[] = {
    {C::STOP, "STOP"},
    {C::AUTHENTICATE, "AUTHENTICATE"},
    {C::CONNECTION_CHANGED, "CONNECTION_CHANGED"},
    {C::CONNECTION_RECOVERY, "CONNECTION_RECOVERY"},
    {C::CONNECT, "CONNECT"},
    {C::DISCONNECT, "DISCONNECT"},
    {C::LOGIN, "LOGIN"},
    {C::SUBSCRIBE, "SUBSCRIBE"},
    {C::UNSUBSCRIBE, "UNSUBSCRIBE"},
    {C::REQUEST_FILE, "REQUEST_FILE"},
    {C::SNAPSHOT_COMPLETE, "SNAPSHOT_COMPLETE"},
    {C::RECOVER, "RECOVER"},
    {C::RECOVERY_COMPLETE, "RECOVERY_COMPLETE"},
    {C::SERVER_MESSAGE, "SERVER_MESSAGE"},
    {C::HEARTBEAT, "HEARTBEAT"},
    {C::SNAPSHOT_COMPLETE_ACK, "SNAPSHOT_COMPLETE_ACK"},
};

// The command ids' generator, kept here so that the header needs no
// Boost.Random. Never destroyed: a consumer left running at exit still
// makes commands. A forked child finds its lock free.
ForkMutex& s_uuid_lock = *new ForkMutex();  // guards s_uuid_generator
boost::uuids::random_generator_mt19937& s_uuid_generator =
    *new boost::uuids::random_generator_mt19937();

}  // namespace

const vorn::EnumTexts<Command::Type> Command::TYPE_NAMES(TYPE_TEXTS);

LockingSet<std::thread::id>& Command::s_callback_threads = *new LockingSet<std::thread::id>();

Error Command::init(Type type, const std::vector<boost::any>& args, bool async,
                    const TimerManager::ptr& timer_manager, uint32_t timeout,
                    const EventHandler& handler) {
    m_async = async;
    m_type = type;
    m_args = args;
    m_done = std::make_shared<SimpleLatch>(1);
    m_timer = timer_manager ? timer_manager->create_timer() : TimerManager::TimerPtr();
    m_id = generate_uuid();
    m_timeout = timeout;
    m_handler = handler;
    m_state.store(OPEN);

    if (!async && s_callback_threads.contains(std::this_thread::get_id()))
        return Error(Error::ZQ_E_INVAL,
                     "Can not call synchronous ZQConsumer methods from callback threads");

    m_suppress_response = has_delayed_response();
    if (async && type == CONNECT) m_suppress_response = false;
    return Error::NoError;
}

bool Command::has_delayed_response() const {
    switch (m_type) {
        case CONNECT:
        case LOGIN:
        case SUBSCRIBE:
        case UNSUBSCRIBE:
        case REQUEST_FILE:
        case RECOVER:
        case HEARTBEAT:
            return true;
        default:
            return false;
    }
}

bool Command::claim(State state) {
    int open = OPEN;
    if (!m_state.compare_exchange_strong(open, state)) return false;
    if (m_timer) m_timer->cancel();
    if (m_done) m_done->count_down();
    return true;
}

bool Command::complete() { return claim(COMPLETED); }

bool Command::give_up_wait() { return claim(WAIT_GIVEN_UP); }

bool Command::complete_late() {
    int given_up = WAIT_GIVEN_UP;
    return m_state.compare_exchange_strong(given_up, COMPLETED_LATE);
}

void Command::publish_results() {
    std::shared_ptr<const ResultMap> copy = std::make_shared<const ResultMap>(m_results);
    std::lock_guard<std::mutex> guard(m_published_lock);
    m_published.swap(copy);
}

std::shared_ptr<const ResultMap> Command::published_results() const {
    std::lock_guard<std::mutex> guard(m_published_lock);
    return m_published;
}

std::string Command::to_string(Type type) { return TYPE_NAMES.text_or_number(type); }

boost::uuids::uuid Command::generate_uuid() {
    boost::uuids::uuid id;
    {
        std::lock_guard<ForkMutex> guard(s_uuid_lock);
        id = s_uuid_generator();
    }
    // A random UUID (RFC 4122): version 4, variant bits 10.
    id.data[6] = static_cast<uint8_t>((id.data[6] & 0x0F) | 0x40);
    id.data[8] = static_cast<uint8_t>((id.data[8] & 0x3F) | 0x80);
    return id;
}

namespace {
// Takes the thread's id out of the set when the thread ends.
struct CallbackThreadRegistration {
    bool registered = false;
    ~CallbackThreadRegistration() {
        if (registered) Command::s_callback_threads.remove(std::this_thread::get_id());
    }
};
thread_local CallbackThreadRegistration t_registration;
}  // namespace

void Command::register_callback_thread() {
    s_callback_threads.add(std::this_thread::get_id());
    t_registration.registered = true;
}

}  // namespace Quillora
}  // namespace Tervane
