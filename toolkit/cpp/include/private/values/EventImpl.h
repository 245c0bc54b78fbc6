// EventImpl: the record behind one Event value, filled by the consumer when
// it completes an asynchronous command and run on its event thread.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <map>
#include <string>

#include "Event.h"
#include "private/values/EventHandler.h"
#include "private/values/ResultMap.h"
#include "vorn/text/vorn_EnumText.h"

namespace Tervane {
namespace Quillora {

class EventImpl {
public:
    static const vorn::EnumTexts<Event::EventType> EVENT_TYPE_NAMES;

    EventImpl();
    EventImpl(const EventImpl& other) = default;
    EventImpl& operator=(const EventImpl& other) = default;

    // Fills the target's record: type, error, results, handler, the joined
    // results text, the id and its UUID text.
    static void init_impl(Event& target, Event::EventType type, const boost::uuids::uuid& id,
                          const Error& error, const ResultMap& results,
                          const EventHandler& handler);
    // Calls the handler's callback with the event and its closure, if any.
    static void execute_handler(const Event& event);
    // Calls `handler` (if it has a callback) with a copy of `event` that
    // carries `error` and `handler` instead of its own.
    static void deliver_to(const Event& event, const Error& error, const EventHandler& handler);

    const std::string& get_id() const { return m_id_str; }
    bool has_value(const std::string& key) const;
    const std::string& get_value(const std::string& key) const;
    const std::string& all_values() const { return m_all_values_str; }

    Event::EventType m_type;
    Error m_error;
    ResultMap m_results;
    boost::uuids::uuid m_id;
    std::string m_all_values_str;
    std::string m_id_str;
    EventHandler m_handler;
};

}  // namespace Quillora
}  // namespace Tervane
