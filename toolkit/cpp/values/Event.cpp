// Event values, their records and the event-type names. Values belong to one
// thread at a time; the name table is built at load and only read after.
#include "Event.h"

#include <boost/uuid/uuid_io.hpp>

#include "private/values/EventImpl.h"

namespace Tervane {
namespace Quillora {

namespace {

// Keeps an event's data in one heap record, EventImpl, which copying duplicates instead of
// sharing. init_impl fills the record and prepares the joined results text and the id text in
// advance, for getters that return references. execute_handler calls the handler stored in the
// record, while deliver_to calls a given handler on a temporary copy. An event without a record
// reads as a default one, because the public getters go through record_of.
constexpr vorn::EnumText<Event::EventType> EVENT_TYPE_TEXTS[] = {
    {Event::STOP, "STOP"},
    {Event::AUTHENTICATE, "AUTHENTICATE"},
    {Event::CONNECTION_CHANGED, "CONNECTION_CHANGED"},
    {Event::CONNECTION_RECOVERY, "CONNECTION_RECOVERY"},
    {Event::CONNECT, "CONNECT"},
    {Event::DISCONNECT, "DISCONNECT"},
    {Event::LOGIN, "LOGIN"},
    {Event::SUBSCRIBE, "SUBSCRIBE"},
    {Event::UNSUBSCRIBE, "UNSUBSCRIBE"},
    {Event::REQUEST_FILE, "REQUEST_FILE"},
    {Event::SNAPSHOT_COMPLETE, "SNAPSHOT_COMPLETE"},
    {Event::RECOVER, "RECOVER"},
    {Event::RECOVERY_COMPLETE, "RECOVERY_COMPLETE"},
};

}  // namespace

const vorn::EnumTexts<Event::EventType> EventImpl::EVENT_TYPE_NAMES(EVENT_TYPE_TEXTS);

std::ostream& operator<<(std::ostream& os, const EventHandler& handler) {
    return os << "{ callback [" << reinterpret_cast<void*>(handler.callback) << "] closure ["
              << handler.closure << "] }";
}

namespace {
const std::string& empty_text() {
    static const std::string empty;  // built once, thread-safe
    return empty;
}
}  // namespace

// ---- EventImpl ----

EventImpl::EventImpl() : m_type(Event::STOP), m_error(Error::NoError), m_id() {}

// Reuses the target's record if there is one, so references to its fields obtained earlier now
// show the new values or, for strings, may have lost their characters' old storage.
void EventImpl::init_impl(Event& target, Event::EventType type, const boost::uuids::uuid& id,
                          const Error& error, const ResultMap& results,
                          const EventHandler& handler) {
    if (!target.m_impl) target.m_impl.reset(new EventImpl());
    EventImpl& impl = *target.m_impl;
    impl.m_type = type;
    impl.m_error = error;
    impl.m_results = results;
    impl.m_handler = handler;

    // The record may hold text from an earlier call, and the loop below only appends.
    impl.m_all_values_str.clear();
    bool first = true;
    for (const auto& entry : impl.m_results) {
        // The separator goes before an entry, not after it: two entries give "A: 1, B: 2", one
        // gives "A: 1", none gives an empty text.
        if (!first) impl.m_all_values_str += ", ";
        first = false;
        impl.m_all_values_str += entry.first;
        impl.m_all_values_str += ": ";
        impl.m_all_values_str += entry.second;
    }

    impl.m_id = id;
    impl.m_id_str = boost::uuids::to_string(id);
}

void EventImpl::execute_handler(const Event& event) {
    if (!event.m_impl) return;
    const EventHandler& handler = event.m_impl->m_handler;
    if (handler.callback) handler.callback(event, handler.closure);
}

// Gives the handler a copy carrying this error and handler, leaving the caller's event unchanged.
// The copy dies on return, so a callback must not keep references into it.
void EventImpl::deliver_to(const Event& event, const Error& error, const EventHandler& handler) {
    if (!handler.callback) return;
    Event copy(event);
    if (!copy.m_impl) copy.m_impl.reset(new EventImpl());
    copy.m_impl->m_error = error;
    copy.m_impl->m_handler = handler;
    handler.callback(copy, handler.closure);
}

bool EventImpl::has_value(const std::string& key) const {
    return m_results.find(key) != m_results.end();
}

// An absent key and a key with an empty value both read as empty; has_value tells them apart. The
// lookup passes the key as given, and the map itself folds the case.
const std::string& EventImpl::get_value(const std::string& key) const {
    auto it = m_results.find(key);
    return it == m_results.end() ? empty_text() : it->second;
}

// ---- Event ----

std::string Event::to_string(EventType type) {
    return EventImpl::EVENT_TYPE_NAMES.text_or_number(type);
}

Event::Event() : m_impl(new EventImpl()) {}

Event::Event(const Event& other) : m_impl(other.m_impl ? new EventImpl(*other.m_impl) : nullptr) {}

Event& Event::operator=(const Event& other) {
    if (this == &other) return *this;
    // Starts from a default record, so assigning from an event that has none leaves a default
    // event.
    m_impl.reset(new EventImpl());
    if (other.m_impl) *m_impl = *other.m_impl;
    return *this;
}

Event::~Event() = default;

namespace {
// The fallback is one static record, so the references the getters return stay valid after the
// call.
const EventImpl& record_of(const std::unique_ptr<EventImpl>& impl) {
    static const EventImpl empty;
    return impl ? *impl : empty;
}
}  // namespace

const Error& Event::error() const { return record_of(m_impl).m_error; }
Event::EventType Event::type() const { return record_of(m_impl).m_type; }
const std::string& Event::id() const { return record_of(m_impl).get_id(); }
bool Event::has_value(const std::string& key) const { return record_of(m_impl).has_value(key); }
const std::string& Event::get_value(const std::string& key) const {
    return record_of(m_impl).get_value(key);
}
const std::string& Event::all_values() const { return record_of(m_impl).all_values(); }

}  // namespace Quillora
}  // namespace Tervane
