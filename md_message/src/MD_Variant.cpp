// MD_Variant, BufferHolder and BadVariantCast: ownership of the heap
// payloads, raw refills, the Cast conversions, ordering and stream output.
// No shared state; a value is used by one thread at a time. Touches nothing
// outside the value itself (the global locale is only read, by CastInt64).
#include "MD/MD_Variant.h"

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <boost/lexical_cast.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>

#include "MD/MD_numeric.h"

namespace MD {

// The text is a string literal, so reporting the failure allocates nothing and the pointer stays
// valid after the exception object is gone.
const char* BadVariantCast::what() const noexcept {
    return "Dynamic Typing Error: bad variant cast";
}

// ---------------------------------------------------------------- BufferHolder

namespace {
// A malloc'ed copy of `size` bytes; null for 0 bytes or a failed allocation,
// which is reported on stderr.
unsigned char* copy_bytes(uint32_t size, const void* bytes) {
    // Returning before `bytes` is touched lets a caller pass null with size 0. An empty holder is
    // thus a null pointer with size 0, which the byte comparison and the stream output take into
    // account.
    if (size == 0) return nullptr;
    auto* p = static_cast<unsigned char*>(std::malloc(size));
    if (p == nullptr) {
        std::cerr << "BufferHolder::BufferHolder - unable to make allocation of size " << size
                  << std::endl;
        return nullptr;
    }
    std::memcpy(p, bytes, size);
    return p;
}
}  // namespace

// The size is set from the outcome of the copy, not from `n` alone: after a failed allocation the
// holder is empty, with size 0, and never claims bytes it does not have.
BufferHolder::BufferHolder(uint32_t n, const void* bytes) : data(copy_bytes(n, bytes)) {
    size = data ? n : 0;
}

BufferHolder::BufferHolder(const BufferHolder& other) : BufferHolder(other.size, other.data) {}

BufferHolder& BufferHolder::operator=(const BufferHolder& other) {
    if (this != &other) {
        // The copy is made before the old bytes are freed. If the allocation fails the holder ends
        // up empty; it does not keep its previous content.
        unsigned char* fresh = copy_bytes(other.size, other.data);
        std::free(data);
        data = fresh;
        size = fresh ? other.size : 0;
    }
    return *this;
}

BufferHolder::~BufferHolder() { std::free(data); }

// ---------------------------------------------------------------- ownership

namespace {

// Byte width of the kinds held inline (and of DATETIME's packed word);
// 0 for every other kind.
uint32_t fixed_width(VarType kind) {
    // DATETIME reports 8 although the variant holds a pointer for it: the width is that of the
    // packed word, as read by copy() and exposed by getDataPtr(). A new inline kind must be listed
    // here, or raw refills leave it zero and len() gives 0.
    switch (kind) {
        case VarType::CHAR:
            return 1;
        case VarType::SHORT:
            return 2;
        case VarType::INT:
        case VarType::UINT:
        case VarType::FLOAT:
            return 4;
        case VarType::DOUBLE:
        case VarType::UINT64:
        case VarType::INT64:
        case VarType::DATETIME:
        case VarType::EPOCH_NSEC:
            return 8;
        default:
            return 0;
    }
}

// A deep copy of the payload of a value of `kind`.
MD_Variant::DataRep clone_payload(VarType kind, const MD_Variant::DataRep& src) {
    // The plain copy is complete for inline kinds. For the heap kinds it only duplicates the
    // pointer, which the switch must replace with a fresh object; otherwise two variants would
    // delete the same payload.
    MD_Variant::DataRep out = src;
    switch (kind) {
        case VarType::STRING:
            out.strdata = new std::string(*src.strdata);
            break;
        case VarType::MAP:
            // Copying the map copies its keys and values too, so nested variants get payloads of
            // their own at each level.
            out.mapdata = new VariantMap(*src.mapdata);
            break;
        case VarType::BUFFER:
            out.rawdata = new BufferHolder(*src.rawdata);
            break;
        case VarType::DATETIME:
            out.dtdata = new MD_DateTime(*src.dtdata);
            break;
        default:
            break;
    }
    return out;
}

}  // namespace

// The converting constructors run a setter, and the setter first releases the current payload
// according to `type`. The members must therefore already hold a kind without a heap payload when
// a constructor body starts.
MD_Variant::MD_Variant(char v) { Char(v); }
MD_Variant::MD_Variant(int v) { Int(static_cast<int32_t>(v)); }
MD_Variant::MD_Variant(long v) { Int64(static_cast<int64_t>(v)); }
MD_Variant::MD_Variant(unsigned int v) { UnsignedInt(static_cast<uint32_t>(v)); }
MD_Variant::MD_Variant(unsigned long v) { UnsignedInt64(static_cast<uint64_t>(v)); }
MD_Variant::MD_Variant(float v) { Float(v); }
MD_Variant::MD_Variant(double v) { Double(v); }
MD_Variant::MD_Variant(const MD_DateTime& v) { DateTime(v); }
MD_Variant::MD_Variant(MD_EpochNS v) { EpochNS(v); }
MD_Variant::MD_Variant(const std::string& v) { String(v); }
MD_Variant::MD_Variant(const char* v) { String(v); }
MD_Variant::MD_Variant(const MD_Variant& other)
    : type(other.type), data(clone_payload(other.type, other.data)) {}
MD_Variant::~MD_Variant() { DestroyExisting(); }

// Only the payload is released; `type` keeps its old value. A caller must store a new kind and
// payload straight afterwards, as adopt() does, or be ending the object's life, as the destructor
// does.
void MD_Variant::DestroyExisting() {
    switch (type) {
        case VarType::STRING:
            delete data.strdata;
            break;
        case VarType::MAP:
            delete data.mapdata;
            break;
        case VarType::BUFFER:
            delete data.rawdata;
            break;
        case VarType::DATETIME:
            delete data.dtdata;
            break;
        default:
            break;
    }
    // Nothing may point at released storage, whatever is stored next.
    data.i64data = 0;
}

// Takes over the heap object inside `payload`; the caller must not delete it or hand it to a
// second variant. The setters all end here, so kind and payload change together.
void MD_Variant::adopt(VarType kind, const DataRep& payload) {
    // The new payload is complete before the old one goes, so a value may be
    // set from its own content (v.String(v.String())).
    DestroyExisting();
    // The kind must match the member set in the payload, because DestroyExisting() later picks the
    // delete by kind alone.
    type = kind;
    data = payload;
}

MD_Variant& MD_Variant::operator=(const MD_Variant& other) {
    // The clone is built before adopt() releases anything. Assigning an element of this value's
    // own map to the value therefore works, and if the clone throws, the old content is untouched.
    if (this != &other) adopt(other.type, clone_payload(other.type, other.data));
    return *this;
}

// ---------------------------------------------------------------- setters

namespace {
// A payload with one member set (an inline value or a fresh heap object).
template <typename T>
MD_Variant::DataRep payload(T MD_Variant::DataRep::*member, T value) {
    // T is deduced from both the member and the value, so the two types must agree exactly. That
    // is why the unsigned setters cast before they call this.
    MD_Variant::DataRep d;
    d.*member = value;
    return d;
}
}  // namespace

using Rep = MD_Variant::DataRep;

void MD_Variant::Char(char v) { adopt(VarType::CHAR, payload(&Rep::cdata, v)); }
void MD_Variant::Short(int16_t v) { adopt(VarType::SHORT, payload(&Rep::sdata, v)); }
void MD_Variant::Int(int32_t v) { adopt(VarType::INT, payload(&Rep::idata, v)); }
void MD_Variant::UnsignedInt(uint32_t v) {
    // UINT shares the signed 32-bit member and keeps its bits: 4294967295 is stored as -1. Readers
    // that want the unsigned number must cast back, as UnsignedInt() and the comparison do.
    adopt(VarType::UINT, payload(&Rep::idata, static_cast<int32_t>(v)));
}
void MD_Variant::Int64(int64_t v) { adopt(VarType::INT64, payload(&Rep::i64data, v)); }
void MD_Variant::UnsignedInt64(uint64_t v) {
    // The same sharing at 64 bits: UINT64 lives in the signed member, so 18446744073709551615 is
    // stored as -1.
    adopt(VarType::UINT64, payload(&Rep::i64data, static_cast<int64_t>(v)));
}
void MD_Variant::Float(float v) { adopt(VarType::FLOAT, payload(&Rep::fdata, v)); }
void MD_Variant::Double(double v) { adopt(VarType::DOUBLE, payload(&Rep::ddata, v)); }
void MD_Variant::DateTime(const MD_DateTime& v) {
    adopt(VarType::DATETIME, payload(&Rep::dtdata, new MD_DateTime(v)));
}
void MD_Variant::EpochNS(MD_EpochNS v) { adopt(VarType::EPOCH_NSEC, payload(&Rep::etdata, v)); }
void MD_Variant::String(const std::string& v) {
    adopt(VarType::STRING, payload(&Rep::strdata, new std::string(v)));
}
// The text must be non-null and end in a zero byte, and it is cut at the first one. The overload
// with a length keeps zero bytes inside the text.
void MD_Variant::String(const char* v) { String(std::string(v)); }
void MD_Variant::String(const char* v, uint32_t length) { String(std::string(v, length)); }
void MD_Variant::Buffer(const BufferHolder& v) {
    adopt(VarType::BUFFER, payload(&Rep::rawdata, new BufferHolder(v)));
}
void MD_Variant::Buffer(const void* bytes, uint32_t length) {
    // If the holder cannot allocate its bytes, the result is still of kind BUFFER but with size 0;
    // no exception tells the caller, only the line on standard error.
    adopt(VarType::BUFFER, payload(&Rep::rawdata, new BufferHolder(length, bytes)));
}
void MD_Variant::Map(const VariantMap& v) {
    adopt(VarType::MAP, payload(&Rep::mapdata, new VariantMap(v)));
}

// The raw overloads need at least the stated number of readable bytes at `raw`. Plain numbers are
// taken in the host's byte order and may be unaligned, since copy() uses memcpy; only the
// date-time goes through its own deserializer.
void MD_Variant::Short(const void* raw) { copy(raw, VarType::SHORT, 2); }
void MD_Variant::Int(const void* raw) { copy(raw, VarType::INT, 4); }
void MD_Variant::UnsignedInt(const void* raw) { copy(raw, VarType::UINT, 4); }
void MD_Variant::Int64(const void* raw) { copy(raw, VarType::INT64, 8); }
void MD_Variant::UnsignedInt64(const void* raw) { copy(raw, VarType::UINT64, 8); }
void MD_Variant::Float(const void* raw) { copy(raw, VarType::FLOAT, 4); }
void MD_Variant::Double(const void* raw) { copy(raw, VarType::DOUBLE, 8); }
void MD_Variant::DateTime(const void* raw) { copy(raw, VarType::DATETIME, 8); }
void MD_Variant::EpochNS(const void* raw) { copy(raw, VarType::EPOCH_NSEC, 8); }

// Assigning a plain value replaces the kind as well as the content: a variant holding text becomes
// a CHAR here, and its string is deleted.
MD_Variant& MD_Variant::operator=(char v) {
    Char(v);
    return *this;
}
MD_Variant& MD_Variant::operator=(short v) {
    Short(v);
    return *this;
}
MD_Variant& MD_Variant::operator=(int v) {
    Int(static_cast<int32_t>(v));
    return *this;
}
MD_Variant& MD_Variant::operator=(unsigned int v) {
    UnsignedInt(static_cast<uint32_t>(v));
    return *this;
}
MD_Variant& MD_Variant::operator=(long v) {
    Int64(static_cast<int64_t>(v));
    return *this;
}
MD_Variant& MD_Variant::operator=(unsigned long v) {
    UnsignedInt64(static_cast<uint64_t>(v));
    return *this;
}
MD_Variant& MD_Variant::operator=(float v) {
    Float(v);
    return *this;
}
MD_Variant& MD_Variant::operator=(double v) {
    Double(v);
    return *this;
}
MD_Variant& MD_Variant::operator=(const MD_DateTime& v) {
    DateTime(v);
    return *this;
}
MD_Variant& MD_Variant::operator=(MD_EpochNS v) {
    EpochNS(v);
    return *this;
}
MD_Variant& MD_Variant::operator=(const std::string& v) {
    String(v);
    return *this;
}
MD_Variant& MD_Variant::operator=(const char* v) {
    String(v);
    return *this;
}
MD_Variant& MD_Variant::operator=(const BufferHolder& v) {
    Buffer(v);
    return *this;
}
MD_Variant& MD_Variant::operator=(const VariantMap& v) {
    Map(v);
    return *this;
}

// The return value is `length` as passed in, not the number of bytes read. For INT with length
// 100, 4 bytes are read and 100 is returned. Only STRING and BUFFER use the length to decide how
// much to read.
uint32_t MD_Variant::copy(const void* bytes, VarType kind, uint32_t length) {
    const char* src = static_cast<const char*>(bytes);
    switch (kind) {
        case VarType::STRING:
            String(src, length);
            break;
        case VarType::BUFFER:
            Buffer(src, length);
            break;
        // A map has no raw form; it comes out empty rather than as a map
        // kind without a map behind it.
        case VarType::MAP:
            Map(VariantMap());
            break;
        case VarType::DATETIME: {
            // The packed 8 bytes, whatever `length` says.
            MD_DateTime dt;
            MD_DateTime::deserialize(dt, src);
            DateTime(dt);
            break;
        }
        default: {
            DataRep d;  // zeroed
            // Exactly the kind's width, whatever `length` says: reading 8
            // bytes for a narrower kind could run past its source.
            const uint32_t width = fixed_width(kind);
            // This relies on the inline members sharing the start of DataRep, so the bytes land in
            // the member that belongs to the kind. For a kind of width 0 the source is not read
            // and the payload stays zero.
            if (width != 0) std::memcpy(&d, src, width);
            adopt(kind, d);
            break;
        }
    }
    return length;
}

MD_Variant MD_Variant::CopyRaw(const void* bytes, uint32_t size, VarType kind) {
    MD_Variant v;
    const uint32_t width = fixed_width(kind);
    // `size` matters only for kinds without a fixed width: an INT is passed on with 4 whatever the
    // caller gave, while a STRING or BUFFER takes `size` bytes.
    v.copy(bytes, kind, width != 0 ? width : size);
    return v;
}

MD_Variant MD_Variant::CreateChar(char v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateShort(int16_t v) {
    // Uses the setter because, among the constructors above, a 16-bit argument would be promoted
    // to int and give an INT value.
    MD_Variant r;
    r.Short(v);
    return r;
}
MD_Variant MD_Variant::CreateInt(int32_t v) { return MD_Variant(static_cast<int>(v)); }
// The cast selects the constructor that makes an INT64. It keeps the whole value only where long
// is 64 bits wide.
MD_Variant MD_Variant::CreateInt64(int64_t v) { return MD_Variant(static_cast<long>(v)); }
MD_Variant MD_Variant::CreateUnsignedInt(uint32_t v) {
    return MD_Variant(static_cast<unsigned int>(v));
}
MD_Variant MD_Variant::CreateUnsignedInt64(uint64_t v) {
    return MD_Variant(static_cast<unsigned long>(v));
}
MD_Variant MD_Variant::CreateFloat(float v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateDouble(double v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateDateTime(const MD_DateTime& v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateEpochNS(MD_EpochNS v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateString(std::string v) { return MD_Variant(v); }
MD_Variant MD_Variant::CreateBuffer(const BufferHolder& v) {
    MD_Variant r;
    r.Buffer(v);
    return r;
}
MD_Variant MD_Variant::CreateBuffer(const void* bytes, uint32_t size) {
    MD_Variant r;
    r.Buffer(bytes, size);
    return r;
}
MD_Variant MD_Variant::CreateMap(const VariantMap& v) {
    MD_Variant r;
    r.Map(v);
    return r;
}

// ---------------------------------------------------------------- inspection

void MD_Variant::CheckTypeOrThrow(VarType kind) const {
    // The match is exact and nothing is converted: Int() on a SHORT throws, and so does any typed
    // getter on an empty value. The Cast functions are the converting route.
    if (type != kind) throw BadVariantCast();
}

char MD_Variant::Char() const {
    CheckTypeOrThrow(VarType::CHAR);
    return data.cdata;
}
int16_t MD_Variant::Short() const {
    CheckTypeOrThrow(VarType::SHORT);
    return data.sdata;
}
// The reference gives direct write access to the stored number, past adopt(). The kind stays INT,
// so it must not be used once the variant has been given another kind.
int32_t& MD_Variant::Int() {
    CheckTypeOrThrow(VarType::INT);
    return data.idata;
}
const int32_t& MD_Variant::Int() const {
    CheckTypeOrThrow(VarType::INT);
    return data.idata;
}
uint32_t MD_Variant::UnsignedInt() const {
    CheckTypeOrThrow(VarType::UINT);
    return static_cast<uint32_t>(data.idata);
}
int64_t& MD_Variant::Int64() {
    CheckTypeOrThrow(VarType::INT64);
    return data.i64data;
}
const int64_t& MD_Variant::Int64() const {
    CheckTypeOrThrow(VarType::INT64);
    return data.i64data;
}
uint64_t MD_Variant::UnsignedInt64() const {
    CheckTypeOrThrow(VarType::UINT64);
    return static_cast<uint64_t>(data.i64data);
}
float MD_Variant::Float() const {
    CheckTypeOrThrow(VarType::FLOAT);
    return data.fdata;
}
double MD_Variant::Double() const {
    CheckTypeOrThrow(VarType::DOUBLE);
    return data.ddata;
}
MD_DateTime MD_Variant::DateTime() const {
    CheckTypeOrThrow(VarType::DATETIME);
    return *data.dtdata;
}
MD_EpochNS& MD_Variant::EpochNS() {
    CheckTypeOrThrow(VarType::EPOCH_NSEC);
    return data.etdata;
}
const MD_EpochNS& MD_Variant::EpochNS() const {
    CheckTypeOrThrow(VarType::EPOCH_NSEC);
    return data.etdata;
}
// The reference points into the heap string this variant owns. The next setter or assignment
// deletes that string, so the reference must not be kept across one; the same holds for Buffer()
// and Map().
std::string& MD_Variant::String() {
    CheckTypeOrThrow(VarType::STRING);
    return *data.strdata;
}
const std::string& MD_Variant::String() const {
    CheckTypeOrThrow(VarType::STRING);
    return *data.strdata;
}
BufferHolder& MD_Variant::Buffer() {
    CheckTypeOrThrow(VarType::BUFFER);
    return *data.rawdata;
}
const BufferHolder& MD_Variant::Buffer() const {
    CheckTypeOrThrow(VarType::BUFFER);
    return *data.rawdata;
}
VariantMap& MD_Variant::Map() {
    CheckTypeOrThrow(VarType::MAP);
    return *data.mapdata;
}
const VariantMap& MD_Variant::Map() const {
    CheckTypeOrThrow(VarType::MAP);
    return *data.mapdata;
}

uint32_t MD_Variant::len() const {
    switch (type) {
        case VarType::STRING:
            return static_cast<uint32_t>(data.strdata->size());
        case VarType::BUFFER:
            return data.rawdata->size;
        case VarType::MAP: {
            uint32_t total = 0;
            // Each entry counts its key, its value and 2 more: one entry with an INT key and the
            // text "abc" gives 4 + 3 + 2 = 9. Nested maps recurse, and an empty map gives 0.
            for (const auto& kv : *data.mapdata) total += kv.first.len() + kv.second.len() + 2;
            return total;
        }
        default:
            return fixed_width(type);
    }
}

// Except for maps, len() gives the number of bytes readable at the returned address. A map returns
// null even though its len() may be above 0, so callers must test the pointer and not the length.
const void* MD_Variant::getDataPtr() const {
    switch (type) {
        case VarType::STRING:
            return data.strdata->data();
        case VarType::BUFFER:
            return data.rawdata->data;
        case VarType::DATETIME:
            // Points at the packed word inside the heap object; the address of `data` would expose
            // the pointer instead of the date-time.
            return &data.dtdata->m_packed;
        case VarType::MAP:
            return nullptr;
        default:
            // For inline kinds the address lies inside this variant, so it is valid only as long
            // as the variant itself, and a later setter changes the bytes behind it.
            return fixed_width(type) != 0 ? static_cast<const void*>(&data) : nullptr;
    }
}

// ---------------------------------------------------------------- conversions

namespace {

// Truncation toward zero. Values beyond the 64-bit range saturate and NaN
// gives 0, so that no conversion is undefined.
int64_t truncate_to_int64(double v) {
    // 2^63 is exact as a double, while the largest int64_t is not. Hence the upper test is >=, and
    // the lower one is a strict < because -2^63 itself fits. So 2.9 gives 2, -2.9 gives -2, and
    // 1e19 gives 9223372036854775807.
    constexpr double kTwo63 = 9223372036854775808.0;
    // NaN needs its own test: both range comparisons below are false for it, and it would reach
    // the cast.
    if (std::isnan(v)) return 0;
    if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
    if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

// Whole text, after trimming white space, as a signed 64-bit decimal (the
// global locale's digit grouping accepted); 0 for anything else.
int64_t strict_parse_int64(std::string text) {
    boost::algorithm::trim(text);
    try {
        // lexical_cast must consume the whole text and fit the type: " 42 " gives 42 after the
        // trim, while "42abc", "12.5", an empty text and "9223372036854775808" all give 0.
        return boost::lexical_cast<int64_t>(text);
    } catch (const boost::bad_lexical_cast&) {
        return 0;
    }
}

}  // namespace

// The integer every integral cast starts from; narrower targets keep its low
// bits. `wide` selects the 64-bit rules for STRING and EPOCH_NSEC.
int64_t MD_Variant::integer_intermediate(bool wide) const {
    // CHAR and the signed kinds widen with their value kept. Kinds with no integer meaning, which
    // are MAP, BUFFER, DATETIME and unknown codes, end in the exception.
    switch (type) {
        case VarType::DUMMY:
            return 0;
        case VarType::CHAR:
            return data.cdata;
        case VarType::SHORT:
            return data.sdata;
        case VarType::INT:
        case VarType::UINT:
            return data.idata;  // UINT as a signed 32-bit value
        case VarType::INT64:
        case VarType::UINT64:
            return data.i64data;
        case VarType::FLOAT:
            return truncate_to_int64(data.fdata);
        case VarType::DOUBLE:
            return truncate_to_int64(data.ddata);
        case VarType::STRING:
            // The two rules differ on text with a tail: "42abc" gives 0 when wide, but 42 when
            // narrow, because strtol stops at the first character it cannot use.
            return wide ? strict_parse_int64(*data.strdata)
                        : std::strtol(data.strdata->c_str(), nullptr, 10);
        case VarType::EPOCH_NSEC:
            // A nanosecond time is accepted only for 64-bit targets; the 16-bit and 32-bit casts
            // throw instead of keeping its low bits.
            if (wide) return static_cast<int64_t>(data.etdata.epoch_ns);
            throw BadVariantCast();
        default:
            throw BadVariantCast();
    }
}

char MD_Variant::CastChar() const {
    if (type == VarType::CHAR) return data.cdata;
    // Text yields its first character and is not parsed as a number: "65" gives '6'. Empty text
    // throws, and so do the numeric kinds.
    if (type == VarType::STRING && !data.strdata->empty()) return (*data.strdata)[0];
    throw BadVariantCast();
}

int16_t MD_Variant::CastShort() const {
    // Going through the unsigned type keeps the low 16 bits: an INT of 70000 becomes 70000 - 65536
    // = 4464. No range error is raised.
    return static_cast<int16_t>(static_cast<uint16_t>(integer_intermediate(false)));
}
int32_t MD_Variant::CastInt() const {
    return static_cast<int32_t>(static_cast<uint32_t>(integer_intermediate(false)));
}
// Reusing the signed cast loses nothing, as both keep the same 32 bits: a DOUBLE of 3000000000
// passes through -1294967296 and comes back as 3000000000.
uint32_t MD_Variant::CastUnsignedInt() const { return static_cast<uint32_t>(CastInt()); }
int64_t MD_Variant::CastInt64() const { return integer_intermediate(true); }
// The path through the signed value means a DOUBLE of -1.5 becomes 18446744073709551615, and one
// above the signed range stops at 9223372036854775807.
uint64_t MD_Variant::CastUnsignedInt64() const { return static_cast<uint64_t>(CastInt64()); }

double MD_Variant::CastDouble() const {
    switch (type) {
        case VarType::DUMMY:
            return 0;
        case VarType::CHAR:
            return data.cdata;
        case VarType::SHORT:
            return data.sdata;
        case VarType::INT:
            return data.idata;
        case VarType::UINT:
            // The cast back to unsigned is needed here, since the double can hold the full value:
            // stored bits of -1 give 4294967295.0.
            return static_cast<uint32_t>(data.idata);
        case VarType::INT64:
            return static_cast<double>(data.i64data);
        case VarType::UINT64:
            // 64-bit integers beyond 2^53 may be rounded, because a double has 53 significant
            // bits.
            return static_cast<double>(static_cast<uint64_t>(data.i64data));
        case VarType::FLOAT:
            return data.fdata;
        case VarType::DOUBLE:
            return data.ddata;
        case VarType::STRING:
            // Reads the longest numeric start of the text: "1.5x" gives 1.5, and text with no
            // number gives 0. No exception is thrown for bad text.
            return std::strtod(data.strdata->c_str(), nullptr);
        case VarType::EPOCH_NSEC:
            return static_cast<double>(data.etdata.epoch_ns);
        default:
            throw BadVariantCast();
    }
}

float MD_Variant::CastFloat() const {
    switch (type) {
        case VarType::INT64:
            // 64-bit integers go straight to float so they are rounded once. For 2^60 + 2^36 + 1,
            // a detour through double drops the 1 and leaves a tie that rounds down to 2^60; the
            // direct conversion gives 2^60 + 2^37.
            return static_cast<float>(data.i64data);
        case VarType::UINT64:
            return static_cast<float>(static_cast<uint64_t>(data.i64data));
        case VarType::FLOAT:
            return data.fdata;
        case VarType::EPOCH_NSEC:
            // CastDouble() accepts this kind, so without the case the default branch would convert
            // it.
            throw BadVariantCast();
        // The rest convert exactly to double first, then narrow.
        default:
            return static_cast<float>(CastDouble());
    }
}

std::string MD_Variant::CastString() const {
    switch (type) {
        case VarType::DUMMY:
            return std::string();
        case VarType::CHAR:
            return std::string(1, data.cdata);
        case VarType::SHORT:
            return std::to_string(data.sdata);
        case VarType::INT:
            return std::to_string(data.idata);
        case VarType::UINT:
            return std::to_string(static_cast<uint32_t>(data.idata));
        case VarType::INT64:
            return std::to_string(data.i64data);
        case VarType::UINT64:
            return std::to_string(static_cast<uint64_t>(data.i64data));
        case VarType::EPOCH_NSEC:
            return std::to_string(data.etdata.epoch_ns);
        case VarType::STRING:
            return *data.strdata;
        case VarType::FLOAT:
        case VarType::DOUBLE:
        case VarType::DATETIME: {
            // Floating values use a fresh stream's default of 6 significant digits, so 1234567.0
            // becomes 1.23457e+06. The stream operator below formats a DOUBLE through another
            // function, so the two texts can differ.
            std::ostringstream os;
            if (type == VarType::DATETIME)
                os << *data.dtdata;
            else
                os << (type == VarType::FLOAT ? static_cast<double>(data.fdata) : data.ddata);
            return os.str();
        }
        case VarType::MAP: {
            std::string out;
            // Entries come out in map order as "(key, value), (key, value)", and an empty map
            // gives empty text. Nothing is quoted or escaped. A BUFFER anywhere inside makes the
            // whole cast throw.
            for (const auto& kv : *data.mapdata) {
                if (!out.empty()) out += ", ";
                out += "(" + kv.first.CastString() + ", " + kv.second.CastString() + ")";
            }
            return out;
        }
        default:
            throw BadVariantCast();
    }
}

BufferHolder MD_Variant::CastBuffer() const {
    if (type == VarType::BUFFER) return *data.rawdata;
    // An empty variant counts as an empty buffer, and CastMap() treats it likewise as an empty
    // map. Other kinds are not reinterpreted: even a STRING throws here.
    if (type == VarType::DUMMY) return BufferHolder();
    throw BadVariantCast();
}

VariantMap MD_Variant::CastMap() const {
    if (type == VarType::MAP) return *data.mapdata;
    if (type == VarType::DUMMY) return VariantMap();
    throw BadVariantCast();
}

// ---------------------------------------------------------------- ordering

namespace {

// UNORDERED is a separate outcome so that a NaN makes ==, <, >, <= and >= all false and only !=
// true.
enum class Order { LESS, EQUAL, GREATER, UNORDERED };

template <typename T>
Order order_of(T a, T b) {
    if (a < b) return Order::LESS;
    if (b < a) return Order::GREATER;
    if (a == b) return Order::EQUAL;
    return Order::UNORDERED;  // a NaN
}

// Bytes compared as unsigned over the shorter length, then the shorter first.
Order order_bytes(const void* a, size_t na, const void* b, size_t nb) {
    const size_t n = std::min(na, nb);
    // memcmp is skipped for length 0 because an empty BufferHolder has a null pointer, which
    // memcmp does not allow even for no bytes. When the shared bytes are equal the length decides:
    // "ab" sorts before "abc".
    const int c = n == 0 ? 0 : std::memcmp(a, b, n);
    if (c != 0) return c < 0 ? Order::LESS : Order::GREATER;
    return order_of(na, nb);
}

// Declared ahead because maps and values compare through each other: a map compares its entries as
// values, and a value may itself be a map.
Order order_values(const MD_Variant& a, const MD_Variant& b);

Order order_maps(const VariantMap& a, const VariantMap& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        // The first entry that differs decides, by key and then by value; size counts only when
        // one map is a prefix of the other. An UNORDERED pair also ends the walk, so a map holding
        // a NaN is not equal even to its own copy.
        Order o = order_values(ia->first, ib->first);
        if (o == Order::EQUAL) o = order_values(ia->second, ib->second);
        if (o != Order::EQUAL) return o;
    }
    return order_of(a.size(), b.size());
}

Order order_values(const MD_Variant& a, const MD_Variant& b) {
    // Different kinds are ordered by their kind code and their contents are not looked at: an INT
    // of 5 and an INT64 of 5 are unequal.
    if (a.type != b.type)
        return order_of(static_cast<int32_t>(a.type), static_cast<int32_t>(b.type));
    const MD_Variant::DataRep& x = a.data;
    const MD_Variant::DataRep& y = b.data;
    switch (a.type) {
        case VarType::CHAR:
            return order_of(x.cdata, y.cdata);
        case VarType::SHORT:
            return order_of(x.sdata, y.sdata);
        case VarType::INT:
            return order_of(x.idata, y.idata);
        case VarType::UINT:
            // Without the casts 4294967295, stored as -1, would sort below 1.
            return order_of(static_cast<uint32_t>(x.idata), static_cast<uint32_t>(y.idata));
        case VarType::INT64:
            return order_of(x.i64data, y.i64data);
        case VarType::UINT64:
            return order_of(static_cast<uint64_t>(x.i64data), static_cast<uint64_t>(y.i64data));
        case VarType::EPOCH_NSEC:
            return order_of(x.etdata.epoch_ns, y.etdata.epoch_ns);
        case VarType::FLOAT:
            return order_of(x.fdata, y.fdata);
        case VarType::DOUBLE:
            return order_of(x.ddata, y.ddata);
        case VarType::STRING:
            return order_bytes(x.strdata->data(), x.strdata->size(), y.strdata->data(),
                               y.strdata->size());
        case VarType::BUFFER:
            return order_bytes(x.rawdata->data, x.rawdata->size, y.rawdata->data, y.rawdata->size);
        case VarType::MAP:
            return order_maps(*x.mapdata, *y.mapdata);
        case VarType::DATETIME:
            return order_of(x.dtdata->m_packed, y.dtdata->m_packed);
        default:
            return Order::EQUAL;  // the empty value and unknown codes carry no payload
    }
}

}  // namespace

bool MD_Variant::operator==(const MD_Variant& o) const {
    return order_values(*this, o) == Order::EQUAL;
}
bool MD_Variant::operator!=(const MD_Variant& o) const {
    // This is the exact opposite of ==, so it is true for UNORDERED as well.
    return order_values(*this, o) != Order::EQUAL;
}
bool MD_Variant::operator<(const MD_Variant& o) const {
    return order_values(*this, o) == Order::LESS;
}
bool MD_Variant::operator>(const MD_Variant& o) const {
    return order_values(*this, o) == Order::GREATER;
}
bool MD_Variant::operator<=(const MD_Variant& o) const {
    const Order r = order_values(*this, o);
    // Both accepted outcomes are named instead of negating >, which would make a comparison with
    // NaN true.
    return r == Order::LESS || r == Order::EQUAL;
}
bool MD_Variant::operator>=(const MD_Variant& o) const {
    const Order r = order_values(*this, o);
    return r == Order::GREATER || r == Order::EQUAL;
}

// ---------------------------------------------------------------- output

std::ostream& operator<<(std::ostream& os, const MD_Variant& v) {
    const MD_Variant::DataRep& d = v.data;
    switch (v.type) {
        case VarType::CHAR:
            return os << d.cdata;
        case VarType::SHORT:
            return os << d.sdata;
        case VarType::INT:
            return os << d.idata;
        case VarType::UINT:
            return os << static_cast<uint32_t>(d.idata);
        case VarType::INT64:
            return os << d.i64data;
        case VarType::UINT64:
            return os << static_cast<uint64_t>(d.i64data);
        case VarType::EPOCH_NSEC:
            return os << d.etdata.epoch_ns;
        case VarType::FLOAT:
            // FLOAT follows the precision and flags set on the stream, whereas DOUBLE is turned
            // into text by its own helper first.
            return os << static_cast<double>(d.fdata);
        case VarType::DOUBLE:
            return os << frac_double_to_string(d.ddata);
        case VarType::STRING:
            // Output stops at the first zero byte in the text; CastString() returns the string
            // whole.
            return os << d.strdata->c_str();
        case VarType::BUFFER: {
            const BufferHolder& b = *d.rawdata;
            // Besides giving empty buffers a visible marker, this return keeps the null pointer of
            // an empty holder away from strnlen.
            if (b.size == 0) return os << "<BUFFER>";
            // Up to the first NUL, and never past the end of the bytes.
            const char* text = reinterpret_cast<const char*>(b.data);
            // write() is unformatted output, so a field width set on the stream does not pad these
            // bytes.
            return os.write(text, static_cast<std::streamsize>(::strnlen(text, b.size)));
        }
        case VarType::MAP:
            // The entries are not listed here; CastString() is the way to get them as text.
            return os << "<MAP>";
        case VarType::DATETIME:
            return os << *d.dtdata;
        default:
            return os << "<VARIANT>";
    }
}

}  // namespace MD
