// MD_mInt: the mInt encoding's typed operations on the pooled buffer and field
// index of one message: reading, appending, updating and removing records,
// loading received bytes and listing ids. Runs in the thread that owns the
// message; reads the dictionary (never changes it) and touches no other
// message's buffer or index. Received bytes are untrusted: every read is
// bounded by the content's size.
#include "MD/MD_mInt.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "MD_ValueCodec.h"

namespace MD {

namespace {

constexpr uint8_t HEADER_BYTE = PROTOCOLS::MINT;
constexpr std::size_t MAX_LENGTH = 255;

// The value bytes (numbers little-endian) and what the mInt rules add per
// type: `read_width`, the value bytes a getter reads from the value's start,
// which must lie within the content; `read_readable(value, L, out)`, the
// getter's read, false for a stored length it cannot read;
// `in_place_length(v)`, the stored length that an update overwrites in
// place, and `write_in_place`, what it writes there.
template <class T>
struct MIntCodec : detail::ValueCodec<T, detail::ByteOrder::little> {
    typedef detail::ValueCodec<T, detail::ByteOrder::little> Base;
    static constexpr std::size_t read_width = DATATYPES::length[Base::code];
    static bool read_readable(const uint8_t* value, std::size_t length, T& out) {
        out = Base::read(value, length);
        return true;
    }
    static std::size_t in_place_length(const T& v) { return Base::length(v); }
    static void write_in_place(uint8_t* dst, const T& v) { Base::write(dst, v); }
};

// An INT takes 1 byte for 0..127, 2 for 128..32767, else 4. A stored 1, 2 or
// 4 bytes read sign-extended; the record's conversion reads any other length
// as 4. An update overwrites a 4-byte value in place and keeps that form.
template <>
struct MIntCodec<int32_t> : detail::ValueType<int32_t> {
    static constexpr std::size_t read_width = 0;
    static std::size_t length(int32_t v) {
        if (v >= 0 && v <= 127) return 1;
        if (v >= 128 && v <= 32767) return 2;
        return 4;
    }
    static void write(uint8_t* dst, int32_t v) {
        switch (length(v)) {
            case 1:
                dst[0] = static_cast<uint8_t>(v);
                break;
            case 2:
                vorn::detail::store_le<2>(dst, static_cast<uint16_t>(v));
                break;
            default:
                write_in_place(dst, v);
                break;
        }
    }
    static int32_t read(const uint8_t* value, std::size_t length) {
        switch (length) {
            case 1:
                return static_cast<int8_t>(value[0]);
            case 2:
                return static_cast<int16_t>(vorn::detail::load_le<2>(value));
            default:
                return static_cast<int32_t>(vorn::detail::load_le<4>(value));
        }
    }
    // A getter reads only L 1, 2 and 4 (false for any other L).
    static bool read_readable(const uint8_t* value, std::size_t length, int32_t& out) {
        switch (length) {
            case 1:
                out = static_cast<int8_t>(value[0]);
                return true;
            case 2:
                out = static_cast<int16_t>(vorn::detail::load_le<2>(value));
                return true;
            case 4:
                out = static_cast<int32_t>(vorn::detail::load_le<4>(value));
                return true;
            default:
                return false;
        }
    }
    static std::size_t in_place_length(int32_t) { return 4; }
    static void write_in_place(uint8_t* dst, int32_t v) {
        vorn::detail::store_le<4>(dst, static_cast<uint32_t>(v));
    }
};

// The dictionary's record of `id`, or null; out of line, for the getters'
// rare case of a record that the index's lookup does not describe.
[[gnu::noinline]] const FIELDS::field_rec* dictionary_record(const MD_FieldMap& fmap,
                                                             FIELDS::FieldID id) {
    const MD_FieldMap::const_iterator found = fmap.findById(id);
    return found != fmap.end() ? &*found : nullptr;
}

// The value of a record as T, without a type or bounds check.
template <class T>
T mint_value(const mInt::Field& f) {
    return MIntCodec<T>::read(f.value(), f.length());
}

}  // namespace

// ---------------------------------------------------------------------------
// Field

mInt::Field::operator char() const { return mint_value<char>(*this); }
mInt::Field::operator int32_t() const { return mint_value<int32_t>(*this); }
mInt::Field::operator int64_t() const { return mint_value<int64_t>(*this); }
mInt::Field::operator float() const { return mint_value<float>(*this); }
mInt::Field::operator double() const { return mint_value<double>(*this); }
mInt::Field::operator MD_Message::String() const { return mint_value<MD_Message::String>(*this); }
mInt::Field::operator MD_Message::Buffer() const { return mint_value<MD_Message::Buffer>(*this); }
mInt::Field::operator MD_EpochNS() const { return mint_value<MD_EpochNS>(*this); }

// ---------------------------------------------------------------------------
// Construction

mInt::mInt(bool) : MD_Message() { reset(); }

mInt::mInt(bool, const Allocator& allocator) : MD_Message(allocator) { reset(); }

mInt::mInt(const uint8_t* ptr, uint32_t size) : MD_Message() {
    if (!setBinary(ptr, size)) reset();
}

mInt::mInt(const uint8_t* ptr, uint32_t size, const Allocator& allocator) : MD_Message(allocator) {
    if (!setBinary(ptr, size)) reset();
}

mInt::mInt(const mInt& other) : MD_Message() { *this = other; }

mInt::mInt(mInt&& other) : MD_Message() {
    swap(other);
    // The other message got the objects just drawn, in whatever state the
    // pool kept them: make it a valid empty message.
    other.reset();
}

mInt::~mInt() = default;

mInt& mInt::operator=(const mInt& other) {
    if (this == &other) return *this;
    if (m_data.get() != other.m_data.get()) {
        m_data->clear();
        if (!m_data->assign(other.m_data->data(), other.m_data->size())) {
            reset();
            return *this;
        }
    }
    *m_pOffsets = *other.m_pOffsets;
    return *this;
}

void mInt::reset() {
    m_data->clear();
    m_pOffsets->clear();
    if (m_data->capacity() == 0 && !m_data->reserve(MsgData::BLOCK_SIZE)) return;
    m_data->resize(DATA_START);
    m_data->data()[0] = HEADER_BYTE;
}

std::unique_ptr<MD_Message> mInt::create() const {
    return std::unique_ptr<MD_Message>(new mInt(true));
}

std::unique_ptr<MD_Message> mInt::clone() const {
    return std::unique_ptr<MD_Message>(new mInt(*this));
}

std::unique_ptr<MD_Message> mInt::move() {
    return std::unique_ptr<MD_Message>(new mInt(std::move(*this)));
}

// ---------------------------------------------------------------------------
// Reading

// The indexed record of `id` when the dictionary types it `type`, the record
// lies within the content and `read_width` value bytes can be read; else null.
inline const uint8_t* mInt::findRecord(FieldID id, TypeID type, std::size_t read_width) const {
    const Optimizer& index = *m_pOffsets;
    const FIELDS::field_rec* rec = nullptr;
    const std::size_t offset = index.get(id, rec);
    const std::size_t size = m_data->size();
    if (offset == 0 || offset + Field::header_length > size) return nullptr;
    const uint8_t* record = m_data->data() + offset;
    const Field f(record);
    // The type is that of the id stored in the record: the index's record
    // (found for `id`) serves when the record holds `id` and the index is of
    // this message's dictionary.
    if (f.id() != id || index.dictionary() != &fmap) rec = dictionary_record(fmap, f.id());
    if (rec == nullptr || rec->type != type) return nullptr;
    // Both the value and the bytes a getter reads lie within the content.
    const std::size_t value_start = offset + Field::header_length;
    if (value_start + std::max<std::size_t>(f.length(), read_width) > size) return nullptr;
    return record;
}

template <class T>
bool mInt::getHelper(FieldID id, T& value) const {
    const uint8_t* record = findRecord(id, MIntCodec<T>::code, MIntCodec<T>::read_width);
    if (record == nullptr) return false;
    const Field f(record);
    return MIntCodec<T>::read_readable(f.value(), f.length(), value);
}

const uint8_t* mInt::getDataPtr(FieldID id, TypeID& type, int& size) const {
    const std::size_t offset = m_pOffsets->get(id);
    if (offset == 0 || offset + Field::header_length > m_data->size()) return nullptr;
    const Field f(m_data->data() + offset);
    type = fmap.idToType(id);
    size = f.length();
    return f.value();
}

// ---------------------------------------------------------------------------
// Adding and updating

// Appends a record for `id`; false without a report when the id is present.
namespace {

// Writes a whole record at `p`: the id, the length byte and the value's
// `length` bytes.
template <class T>
void write_mint_record(uint8_t* p, FIELDS::FieldID id, std::size_t length, const T& value) {
    vorn::detail::store_le<2>(p, id);
    p[2] = static_cast<uint8_t>(length);
    MIntCodec<T>::write(p + mInt::Field::header_length, value);
}

}  // namespace

// The common case (a new id of the adder's type, a value of allowed length,
// room in the buffer) runs without a call; every other case takes the
// checked path.
template <class T>
bool mInt::addField(FieldID id, T value) {
    const std::size_t length = MIntCodec<T>::length(value);
    MsgData& data = *m_data;
    if (length <= MAX_LENGTH && Field::header_length + length <= data.spare() &&
        m_pOffsets->claim_new(id, MIntCodec<T>::code, data.size())) {
        write_mint_record(data.extend_within(Field::header_length + length), id, length, value);
        return true;
    }
    return addChecked(id, value);
}

// Index first, so that a refused id is reported before an over-long value.
template <class T>
bool mInt::addChecked(FieldID id, T value) {
    const std::size_t length = MIntCodec<T>::length(value);
    MsgData& data = *m_data;
    const std::size_t offset = data.size();
    const Optimizer::Claim claim = m_pOffsets->claim(id, MIntCodec<T>::code, offset);
    if (claim == Optimizer::kPresent) return false;
    if (claim == Optimizer::kRefused) {
        std::cerr << "mInt Error: Attempting to ADD a field with incorrect id!" << std::endl;
        printError(id, MIntCodec<T>::code, length);
        return false;
    }
    if (length > MAX_LENGTH) {
        std::cerr << "mInt Error: Attempting to ADD field of length " << length
                  << " which is > max length " << MAX_LENGTH << std::endl;
        m_pOffsets->erase(id);
        return false;
    }
    if (!data.resize(offset + Field::header_length + length)) {
        m_pOffsets->erase(id);
        return false;
    }
    write_mint_record(data.data() + offset, id, length, value);
    return true;
}

// In place when the stored length is the type's in-place length and the
// dictionary types the field as the updater does; otherwise remove and append.
template <class T>
bool mInt::updateField(FieldID id, T value) {
    const std::size_t offset = m_pOffsets->get(id);
    if (offset != 0) {
        MsgData& data = *m_data;
        const std::size_t in_place_length = MIntCodec<T>::in_place_length(value);
        const bool whole =
            offset + Field::header_length <= data.size() &&
            offset + Field::header_length + Field(data.data() + offset).length() <= data.size();
        if (whole && Field(data.data() + offset).length() == in_place_length) {
            // Writing one type's bytes into a field of another type would
            // corrupt it: refuse, as the append path would for this id.
            if (fmap.idToType(id) != MIntCodec<T>::code) {
                std::cerr << "mInt Error: Attempting to ADD a field with incorrect id!"
                          << std::endl;
                printError(id, MIntCodec<T>::code, in_place_length);
                return false;
            }
            MIntCodec<T>::write_in_place(data.data() + offset + Field::header_length, value);
            return true;
        }
        erase(id);
    }
    return addField(id, value);
}

#define MD_ENCODING mInt
MD_VALUE_TYPES(MD_DETAIL_DEFINE_TYPED_OPERATIONS)
#undef MD_ENCODING

// ---------------------------------------------------------------------------
// Removing

bool mInt::erase(FieldID id) { return eraseRecord<Field>(id, DATA_START); }

bool mInt::erase(const std::set<FieldID>& ids) { return eraseRecords<Field>(ids, DATA_START); }

bool mInt::erase(const std::vector<FieldID>& ids) { return eraseRecords<Field>(ids, DATA_START); }

void mInt::clear() {
    MsgData& data = *m_data;
    m_pOffsets->clear();
    if (data.data() == nullptr) {
        if (!data.reserve(MsgData::BLOCK_SIZE)) {
            data.clear();
            return;
        }
        data.data()[0] = HEADER_BYTE;
    }
    // With storage, byte 0 already holds the header and is kept as it is.
    data.resize(DATA_START);
}

// ---------------------------------------------------------------------------
// Whole content

bool mInt::empty() const { return getSize() < 2; }

bool mInt::exists(FieldID id) const { return m_pOffsets->get(id) != 0; }

const uint8_t* mInt::getBinary() const { return m_data->data(); }

uint32_t mInt::getSize() const { return static_cast<uint32_t>(m_data->size()); }

bool mInt::setBinary(const uint8_t* bytes, uint32_t size) {
    if (bytes == nullptr) return false;
    m_data->clear();
    m_pOffsets->clear();
    // No bytes at all: the empty message, since without its header byte a
    // later add would put a record at offset 0, which the index cannot hold.
    if (size < DATA_START) {
        reset();
        return true;
    }
    if (!m_data->assign(bytes, size)) return false;
    optimize<Field>(DATA_START);
    return true;
}

void mInt::getFieldIDs(std::back_insert_iterator<std::vector<FieldID>> out) const {
    const std::size_t size = m_data->size();
    std::size_t pos = DATA_START;
    // A trailing fragment shorter than a record header ends the listing.
    while (pos + Field::header_length <= size) {
        const Field f(m_data->data() + pos);
        *out++ = f.id();
        pos += Field::header_length + f.length();
    }
}

}  // namespace MD
