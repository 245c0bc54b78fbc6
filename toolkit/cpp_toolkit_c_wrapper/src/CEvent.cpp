// The C interface's event handles: Event_* over Tervane::Quillora::Event.
// Touches only the handles given; no lock, no log.
#include <string>

#include "private/CValueHandles.h"

using Tervane::Quillora::c_guarded;
using Tervane::Quillora::c_make_handle;
using QError = Tervane::Quillora::Error;
using QEvent = Tervane::Quillora::Event;

extern "C" {

EventHandle* Event_new(void) { return c_make_handle<EventHandle, QEvent>(); }

EventHandle* Event_new_copy(const EventHandle* other) {
    if (other == nullptr || !other->ptr) return Event_new();
    return c_make_handle<EventHandle, QEvent>(*other->ptr);
}

EventHandle* Event_new_impl(const QEvent* e) {
    if (e == nullptr) return Event_new();
    return c_make_handle<EventHandle, QEvent>(*e);
}

void Event_delete(const EventHandle* h) { delete h; }

bool Event_copy(EventHandle* h, const EventHandle* other) {
    if (h == nullptr || other == nullptr) return false;
    return c_guarded(false, [&] {
        auto value = std::make_unique<QEvent>(other->ptr ? *other->ptr : QEvent());
        h->ptr = std::move(value);
        return true;
    });
}

bool Event_get_error(const EventHandle* h, ErrorHandle** error_out) {
    if (h == nullptr || !h->ptr || error_out == nullptr) return false;
    ErrorHandle* error = c_make_handle<ErrorHandle, QError>(h->ptr->error());
    if (error == nullptr) return false;
    *error_out = error;
    return true;
}

bool Event_get_type(const EventHandle* h, Event_EventType* event_type_out) {
    if (h == nullptr || !h->ptr || event_type_out == nullptr) return false;
    *event_type_out = static_cast<Event_EventType>(h->ptr->type());
    return true;
}

bool Event_get_id(const EventHandle* h, const char** id_out) {
    if (h == nullptr || !h->ptr || id_out == nullptr) return false;
    *id_out = h->ptr->id().c_str();
    return true;
}

bool Event_has_value(const EventHandle* h, const char* key, bool* value_out) {
    if (h == nullptr || !h->ptr || key == nullptr || value_out == nullptr) return false;
    return c_guarded(false, [&] {
        *value_out = h->ptr->has_value(key);
        return true;
    });
}

bool Event_get_value(const EventHandle* h, const char* key, const char** value_out) {
    if (h == nullptr || !h->ptr || key == nullptr || value_out == nullptr) return false;
    return c_guarded(false, [&] {
        *value_out = h->ptr->get_value(key).c_str();
        return true;
    });
}

bool Event_get_all_values(const EventHandle* h, const char** values_out) {
    if (h == nullptr || !h->ptr || values_out == nullptr) return false;
    *values_out = h->ptr->all_values().c_str();
    return true;
}

}  // extern "C"
