// MD_ValueCodec: what the three encodings share about the nine value types:
// each type's code, its value bytes (numbers in the encoding's byte order;
// text, bytes and the two time values alike in every encoding), and the
// macros that define an encoding's typed operations from the value-type
// list. Private to the message library's sources; stateless, any thread.
//
// Every encoding names its per-type primitives the same way: Codec<T> with
// `code`, `length(v)`, `write(dst, v)` and `read(value, size)`, and the
// member templates getHelper<T>, addField<T> and updateField<T> behind the
// typed operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ByteCoding.h"
#include "MD/MD_Message.h"

namespace MD {
namespace detail {

// The type code of each value type.
template <class T>
struct ValueType;

#define MD_DETAIL_VALUE_TYPE(Name, Type, Code, CName)              \
    template <>                                                    \
    struct ValueType<Type> {                                       \
        static constexpr DATATYPES::TypeID code = DATATYPES::Code; \
    };
MD_VALUE_TYPES(MD_DETAIL_VALUE_TYPE)
#undef MD_DETAIL_VALUE_TYPE

// Byte order of an encoding's numbers.
enum class ByteOrder { little, big };

template <class To, class From>
To bits_as(From from) {
    static_assert(sizeof(To) == sizeof(From), "same width");
    To to;
    std::memcpy(&to, &from, sizeof(To));
    return to;
}

// The value bytes of one value type:
//   length(v)          the value length L an adder writes;
//   write(dst, v)      those L bytes;
//   read(value, size)  the value from the `size` value bytes of a field
//                      already checked to be of this type and whole.
// Numbers (char, integers, float, double): their width, in `Order`.
template <class T, ByteOrder Order>
struct ValueCodec : ValueType<T> {
    static_assert(std::is_arithmetic<T>::value, "numbers only");
    static constexpr std::size_t N = sizeof(T);
    typedef typename vorn::detail::UintOf<N>::type Bits;

    static std::size_t length(T) { return N; }
    static void write(uint8_t* dst, T v) {
        if (Order == ByteOrder::big)
            vorn::detail::store_be<N>(dst, bits_as<Bits>(v));
        else
            vorn::detail::store_le<N>(dst, bits_as<Bits>(v));
    }
    static T read(const uint8_t* value, std::size_t) {
        return bits_as<T>(Order == ByteOrder::big ? vorn::detail::load_be<N>(value)
                                                  : vorn::detail::load_le<N>(value));
    }
};

// Text: its n bytes and a zero byte. Read without the zero byte; a stored
// length of 0 (no room for it) reads as the empty text.
template <ByteOrder Order>
struct ValueCodec<MD_Message::String, Order> : ValueType<MD_Message::String> {
    static std::size_t length(const MD_Message::String& v) { return std::size_t{v.size} + 1; }
    static void write(uint8_t* dst, const MD_Message::String& v) {
        if (v.size != 0) std::memcpy(dst, v.ptr, v.size);
        dst[v.size] = 0;
    }
    static MD_Message::String read(const uint8_t* value, std::size_t size) {
        return MD_Message::String{reinterpret_cast<const char*>(value),
                                  static_cast<uint16_t>(size == 0 ? 0 : size - 1)};
    }
};

// Bytes: as they are. A longer received value is reported in 16 bits.
template <ByteOrder Order>
struct ValueCodec<MD_Message::Buffer, Order> : ValueType<MD_Message::Buffer> {
    static std::size_t length(const MD_Message::Buffer& v) { return v.size; }
    static void write(uint8_t* dst, const MD_Message::Buffer& v) {
        if (v.size != 0) std::memcpy(dst, v.ptr, v.size);
    }
    static MD_Message::Buffer read(const uint8_t* value, std::size_t size) {
        return MD_Message::Buffer{value, static_cast<uint16_t>(size)};
    }
};

// The packed date-time in its own 8-byte form, whatever the encoding's order.
template <ByteOrder Order>
struct ValueCodec<MD_DateTime, Order> : ValueType<MD_DateTime> {
    static std::size_t length(const MD_DateTime&) { return 8; }
    static void write(uint8_t* dst, const MD_DateTime& v) {
        MD_DateTime::serialize(reinterpret_cast<char*>(dst), v);
    }
    static MD_DateTime read(const uint8_t* value, std::size_t) {
        MD_DateTime v;
        MD_DateTime::deserialize(v, reinterpret_cast<const char*>(value));
        return v;
    }
};

// Nanoseconds: little-endian in every encoding.
template <ByteOrder Order>
struct ValueCodec<MD_EpochNS, Order> : ValueType<MD_EpochNS> {
    static std::size_t length(const MD_EpochNS&) { return 8; }
    static void write(uint8_t* dst, const MD_EpochNS& v) {
        vorn::detail::store_le<8>(dst, v.epoch_ns);
    }
    static MD_EpochNS read(const uint8_t* value, std::size_t) {
        MD_EpochNS v;
        v.epoch_ns = vorn::detail::load_le<8>(value);
        return v;
    }
};

// An update's append (the field is absent or changes length), out of line:
// it grows and moves content anyway, and the updater then keeps a light
// frame for the common in-place write. Internal linkage: nothing exported.
template <class Message, class T>
[[gnu::noinline]] static bool append_from_update(Message& message, FIELDS::FieldID id, T value) {
    return message.addField(id, value);
}

}  // namespace detail
}  // namespace MD

// The typed operations of the encoding class MD_ENCODING (which the including
// source defines) through its getHelper, addField and updateField: an adder
// (addField) refuses a present id without a message, and a String or Buffer view into
// the message's own buffer is written from a copy.
#define MD_DETAIL_DEFINE_TYPED_OPERATIONS(Name, Type, Code, CName)                              \
    bool MD_ENCODING::get##Name(FieldID id, Type& value) const { return getHelper(id, value); } \
    bool MD_ENCODING::add##Name(FieldID id, Type value) {                                       \
        return withDetached(value, [&](Type v) { return addField(id, v); });                    \
    }                                                                                           \
    bool MD_ENCODING::update##Name(FieldID id, Type value) {                                    \
        return withDetached(value, [&](Type v) { return updateField(id, v); });                 \
    }

// Explicit instances of the family templates that an encoding's public
// header declares, one per value type.
#define MD_DETAIL_INSTANTIATE_FAMILIES(Name, Type, Code, CName)       \
    template bool MD_ENCODING::getHelper<Type>(FieldID, Type&) const; \
    template bool MD_ENCODING::addField<Type>(FieldID, Type);         \
    template bool MD_ENCODING::addChecked<Type>(FieldID, Type);       \
    template bool MD_ENCODING::updateField<Type>(FieldID, Type);
