// Event: the outcome of an asynchronous consumer operation, delivered to the
// event handler given with the operation. A value belongs to one thread at a
// time; copies are deep.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Error.h"

namespace Tervane {
namespace Quillora {

class EventImpl;

class Event {
public:
    // Equal, value for value, to the first thirteen command types; the C
    // interface declares them as Event_EventType.
    enum EventType : int32_t {
        STOP = 0,
        AUTHENTICATE = 1,
        CONNECTION_CHANGED = 2,
        CONNECTION_RECOVERY = 3,
        CONNECT = 4,
        DISCONNECT = 5,
        LOGIN = 6,
        SUBSCRIBE = 7,
        UNSUBSCRIBE = 8,
        REQUEST_FILE = 9,
        SNAPSHOT_COMPLETE = 10,
        RECOVER = 11,
        RECOVERY_COMPLETE = 12,
        COUNT = 13,
    };

    // The type's name ("SUBSCRIBE"), or its number for a value without one.
    static std::string to_string(EventType type);

    // Type STOP, no error, no results, the nil id, no handler.
    Event();
    Event(const Event& other);
    Event& operator=(const Event& other);
    ~Event();

    const Error& error() const;
    EventType type() const;
    // The id of the command that produced the event, as UUID text.
    const std::string& id() const;
    // Keys are compared in upper case: "Topic", "topic" and "TOPIC" are one.
    bool has_value(const std::string& key) const;
    // The value under the key, or an empty text when absent.
    const std::string& get_value(const std::string& key) const;
    // Every result as "KEY: value" joined by ", ", in key order.
    const std::string& all_values() const;

private:
    friend class EventImpl;
    std::unique_ptr<EventImpl> m_impl;
};

}  // namespace Quillora
}  // namespace Tervane
