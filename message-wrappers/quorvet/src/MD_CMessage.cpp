// MD_CMessage: the C functions over market-data messages (MD_Message_*):
// makes and frees message handles and maps each call onto one operation of
// the message. Owns only the handles it makes; a handle's message is used by
// one thread at a time. Takes no lock; touches the pools and the dictionary
// only through the message classes. No exception leaves a function here.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

#include "MD/MD_Message.h"
#include "MD/MD_mInt.h"
#include "MD_CGuard.h"
#include "quorvet/quorvet.h"

using MD::c_api::guarded;
using MD::c_api::make_handle;

namespace {

typedef MD::MD_Message Message;

// Runs `op` on the handle's message: 0 for a NULL handle or a thrown exception.
template <class Op>
bool with_message(const MD_Message* m, Op op) {
    if (m == nullptr || m->ptr == nullptr) return false;
    return guarded(false, [&] { return static_cast<bool>(op(*m->ptr)); });
}

// How the C interface passes each value type: `in`, a write's argument, and
// `out`, what a read's out-parameter points at. `take` turns an argument into
// the message's value (false: refused, nothing done); `ready` tells whether
// an out-parameter can receive a value; `give` hands a read value out.
// Numbers travel as they are.
template <class T>
struct CValue {
    typedef T in;
    typedef T out;
    static bool take(T value, T& v) {
        v = value;
        return true;
    }
    static bool ready(const T&) { return true; }
    static void give(const T& value, T& target) { target = value; }
};

// Text and bytes: the C view and the message's view carry the same pointer
// and size; a write of no bytes at all (NULL) is refused.
template <class View, class CView>
struct CViewValue {
    typedef CView in;
    typedef CView out;
    static bool take(CView value, View& v) {
        if (value.ptr == nullptr) return false;
        v = View{value.ptr, value.size};
        return true;
    }
    static bool ready(const CView&) { return true; }
    static void give(const View& view, CView& target) { target = CView{view.ptr, view.size}; }
};

template <>
struct CValue<Message::String> : CViewValue<Message::String, String> {};
template <>
struct CValue<Message::Buffer> : CViewValue<Message::Buffer, Buffer> {};

// A date-time handle: written packed again from its parts; read into the
// date-time the out-handle owns.
template <>
struct CValue<MD::MD_DateTime> {
    typedef MD_DateTime* in;  // not const: the interface's declared form
    typedef MD_DateTimeHandle out;
    static bool take(const MD_DateTime* handle, MD::MD_DateTime& v) {
        if (handle == nullptr || handle->ptr == nullptr) return false;
        const MD::MD_DateTime& d = *handle->ptr;
        v = MD::MD_DateTime(d.date(), d.time(), d.exch_gmt_offset());
        return true;
    }
    static bool ready(const MD_DateTimeHandle& target) { return target.ptr != nullptr; }
    static void give(const MD::MD_DateTime& value, MD_DateTimeHandle& target) {
        *target.ptr = value;
    }
};

// Nanoseconds as a plain unsigned 64-bit number.
template <>
struct CValue<MD::MD_EpochNS> {
    typedef uint64_t in;
    typedef uint64_t out;
    static bool take(uint64_t ns, MD::MD_EpochNS& v) {
        v.set(ns);
        return true;
    }
    static bool ready(const uint64_t&) { return true; }
    static void give(const MD::MD_EpochNS& value, uint64_t& target) { target = value.get(); }
};

// Reads the field as T into the out-parameter; nothing is written unless
// the read succeeded.
template <class T>
bool get_value(const MD_Message* m, FieldID fid, typename CValue<T>::out* out) {
    if (out == nullptr || !CValue<T>::ready(*out)) return false;
    return with_message(m, [&](const Message& msg) {
        T value{};
        if (!msg.get(fid, value)) return false;
        CValue<T>::give(value, *out);
        return true;
    });
}

template <class T>
bool add_value(const MD_Message* m, FieldID fid, typename CValue<T>::in in) {
    T value{};
    return CValue<T>::take(in, value) &&
           with_message(m, [&](Message& msg) { return msg.add(fid, value); });
}

template <class T>
bool update_value(const MD_Message* m, FieldID fid, typename CValue<T>::in in) {
    T value{};
    return CValue<T>::take(in, value) &&
           with_message(m, [&](Message& msg) { return msg.update(fid, value); });
}

// A text of the C interface as a message view; false for no text or one
// longer than a view can carry.
bool as_view(const char* text, Message::String& view) {
    if (text == nullptr) return false;
    const std::size_t length = std::strlen(text);
    if (length > 65535) return false;
    view = Message::String{text, static_cast<uint16_t>(length)};
    return true;
}

}  // namespace

extern "C" {

// ---- creation and deletion ----

MD_MessageHandle* MD_Message_new_mInt(void) {
    // The first message of the process builds the dictionary, which throws
    // when a dictionary file found by the search cannot be read.
    return guarded<MD_MessageHandle*>(nullptr, [] {
        return make_handle<MD_MessageHandle>(std::unique_ptr<Message>(new MD::mInt(true)));
    });
}

MD_MessageHandle* MD_Message_create_from_bytes(const unsigned char* data, unsigned int length) {
    if (data == nullptr || length == 0) return nullptr;
    return guarded<MD_MessageHandle*>(nullptr, [&] {
        return make_handle<MD_MessageHandle>(Message::createFromBytes(data, length));
    });
}

MD_MessageHandle* MD_Message_clone(MD_Message* m) {
    if (m == nullptr || m->ptr == nullptr) return nullptr;
    return guarded<MD_MessageHandle*>(
        nullptr, [&] { return make_handle<MD_MessageHandle>(m->ptr->clone()); });
}

void MD_Message_delete(MD_MessageHandle* m) {
    if (m == nullptr) return;
    // Virtual destruction: the message's buffer and index go back to the
    // pools their handles name, whichever library made the message.
    delete m->ptr;
    delete m;
}

// ---- typed access ----

#define QV_C_TYPED_ACCESS(Name, Type, Code, CName)                                             \
    bool MD_Message_get_##CName(const MD_Message* m, FieldID fid, CValue<Type>::out* out) {    \
        return get_value<Type>(m, fid, out);                                                   \
    }                                                                                          \
    bool MD_Message_add_##CName(const MD_Message* m, FieldID fid, CValue<Type>::in value) {    \
        return add_value<Type>(m, fid, value);                                                 \
    }                                                                                          \
    bool MD_Message_update_##CName(const MD_Message* m, FieldID fid, CValue<Type>::in value) { \
        return update_value<Type>(m, fid, value);                                              \
    }
MD_VALUE_TYPES(QV_C_TYPED_ACCESS)
#undef QV_C_TYPED_ACCESS

// Zero-terminated text over the string operations.
bool MD_Message_get_cstring(const MD_Message* m, FieldID fid, const char** out) {
    if (out == nullptr) return false;
    return with_message(m, [&](const Message& msg) {
        Message::String view{nullptr, 0};
        if (!msg.getString(fid, view)) return false;
        // Hand out the text only when its zero byte lies inside the message:
        // received bytes need not carry one.
        const char* content = reinterpret_cast<const char*>(msg.getBinary());
        const char* end = content + msg.getSize();
        const char* terminator = view.ptr + view.size;
        if (view.ptr == nullptr || terminator < content || terminator >= end || *terminator != '\0')
            return false;
        *out = view.ptr;
        return true;
    });
}
bool MD_Message_add_cstring(const MD_Message* m, FieldID fid, const char* value) {
    Message::String view{nullptr, 0};
    return as_view(value, view) &&
           with_message(m, [&](Message& msg) { return msg.add(fid, view); });
}
bool MD_Message_update_cstring(const MD_Message* m, FieldID fid, const char* value) {
    Message::String view{nullptr, 0};
    return as_view(value, view) &&
           with_message(m, [&](Message& msg) { return msg.update(fid, view); });
}

// ---- other operations ----

bool MD_Message_get_binary(const MD_Message* m, const unsigned char** data) {
    if (data == nullptr) return false;
    return with_message(m, [&](const Message& msg) {
        *data = msg.getBinary();
        return true;
    });
}

bool MD_Message_set_binary(const MD_Message* m, const unsigned char* data, unsigned int length) {
    if (data == nullptr) return false;
    return with_message(m, [&](Message& msg) { return msg.setBinary(data, length); });
}

bool MD_Message_swap(MD_Message* m1, MD_Message* m2) {
    if (m1 == nullptr || m2 == nullptr || m1->ptr == nullptr || m2->ptr == nullptr) return false;
    // Each message keeps its encoding: content of another encoding would be
    // read with the wrong rules.
    if (m1->ptr->protocol() != m2->ptr->protocol()) return false;
    m1->ptr->swap(*m2->ptr);
    return true;
}

bool MD_Message_erase(const MD_Message* m, FieldID fid) {
    return with_message(m, [&](Message& msg) { return msg.erase(fid); });
}

bool MD_Message_erase_array(const MD_Message* m, FieldID* fids, size_t fids_length) {
    if (fids == nullptr) return false;
    return with_message(m, [&](Message& msg) {
        const std::vector<FieldID> ids(fids, fids + fids_length);
        return msg.erase(ids);
    });
}

void MD_Message_clear(const MD_Message* m) {
    with_message(m, [](Message& msg) {
        msg.clear();
        return true;
    });
}

bool MD_Message_empty(const MD_Message* m) {
    if (m == nullptr || m->ptr == nullptr) return true;
    return guarded(true, [&] { return m->ptr->empty(); });
}

bool MD_Message_exists(const MD_Message* m, FieldID fid) {
    return with_message(m, [&](const Message& msg) { return msg.exists(fid); });
}

uint32_t MD_Message_get_size(const MD_Message* m) {
    if (m == nullptr || m->ptr == nullptr) return 0;
    return guarded<uint32_t>(0, [&] { return m->ptr->getSize(); });
}

size_t MD_Message_field_count(const MD_Message* m) {
    if (m == nullptr || m->ptr == nullptr) return 0;
    return guarded<size_t>(0, [&] { return m->ptr->fieldCount(); });
}

bool MD_Message_get_wnd(const MD_Message* m, FieldID whole_id, FieldID num_id, FieldID denom_id,
                        double* result_out) {
    if (result_out == nullptr) return false;
    return with_message(m, [&](const Message& msg) {
        double result = 0;
        if (!msg.getWND(whole_id, num_id, denom_id, result)) return false;
        *result_out = result;
        return true;
    });
}

bool MD_Message_print(const MD_Message* m) {
    return with_message(m, [](const Message& msg) {
        std::cout << msg << std::endl;
        return true;
    });
}

bool MD_Message_get_field_ids(const MD_Message* m, FieldID* fids_out, size_t fids_out_length) {
    if (fids_out == nullptr) return false;
    return with_message(m, [&](const Message& msg) {
        std::vector<FieldID> ids;
        msg.getFieldIDs(std::back_inserter(ids));
        const std::size_t count = ids.size() < fids_out_length ? ids.size() : fids_out_length;
        std::copy(ids.begin(), ids.begin() + count, fids_out);
        return true;
    });
}

}  // extern "C"
