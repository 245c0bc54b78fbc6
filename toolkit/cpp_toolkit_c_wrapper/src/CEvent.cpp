// The C interface's event handles: Event_* over Tervane::Quillora::Event.
// Touches only the handles given; no lock, no log.
#include <string>

#include "private/CValueHandles.h"

using Tervane::Quillora::c_guarded;
using Tervane::Quillora::c_make_handle;
using Tervane::Quillora::c_read;
using QError = Tervane::Quillora::Error;
using QEvent = Tervane::Quillora::Event;

extern "C" {

EventHandle* Event_new(void) { return c_make_handle<EventHandle, QEvent>(); }

EventHandle* Event_new_copy(const EventHandle* other) {
    if (other == nullptr || !other->ptr) return Event_new();
    return c_make_handle<EventHandle, QEvent>(*other->ptr);
}

// Starts from the library's own event instead of a handle. The new handle is built from *e, so the
// caller keeps its event; null gives a default one.
EventHandle* Event_new_impl(const QEvent* e) {
    if (e == nullptr) return Event_new();
    return c_make_handle<EventHandle, QEvent>(*e);
}

void Event_delete(const EventHandle* h) { delete h; }

bool Event_copy(EventHandle* h, const EventHandle* other) {
    if (h == nullptr || other == nullptr) return false;
    return c_guarded(false, [&] {
        // The new event is complete before h changes: a copy that throws leaves h as it was, and
        // copying a handle onto itself still reads a live object. The move then destroys the old
        // event, so pointers into it must not be used afterwards.
        auto value = std::make_unique<QEvent>(other->ptr ? *other->ptr : QEvent());
        h->ptr = std::move(value);
        return true;
    });
}

// Each successful call makes a separate error handle, which the caller frees with Error_delete.
bool Event_get_error(const EventHandle* h, ErrorHandle** error_out) {
    if (h == nullptr || !h->ptr || error_out == nullptr) return false;
    return c_guarded(false, [&] {
        ErrorHandle* error = c_make_handle<ErrorHandle, QError>(h->ptr->error());
        // *error_out is written only once a handle exists, so a failure leaves the caller's
        // pointer unchanged.
        if (error == nullptr) return false;
        *error_out = error;
        return true;
    });
}

bool Event_get_type(const EventHandle* h, Event_EventType* event_type_out) {
    return c_read(h, event_type_out,
                  [](const QEvent& e) { return static_cast<Event_EventType>(e.type()); });
}

bool Event_get_id(const EventHandle* h, const char** id_out) {
    return c_read(h, id_out, [](const QEvent& e) { return e.id().c_str(); });
}

// The return value says whether the question could be asked; the answer itself goes to value_out.
bool Event_has_value(const EventHandle* h, const char* key, bool* value_out) {
    if (key == nullptr) return false;
    return c_read(h, value_out, [&](const QEvent& e) { return e.has_value(key); });
}

bool Event_get_value(const EventHandle* h, const char* key, const char** value_out) {
    if (key == nullptr) return false;
    return c_read(h, value_out, [&](const QEvent& e) { return e.get_value(key).c_str(); });
}

bool Event_get_all_values(const EventHandle* h, const char** values_out) {
    return c_read(h, values_out, [](const QEvent& e) { return e.all_values().c_str(); });
}

}  // extern "C"
