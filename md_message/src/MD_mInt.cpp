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

namespace MD {

namespace {

constexpr uint8_t HEADER_BYTE = PROTOCOLS::MINT;
constexpr std::size_t MAX_LENGTH = 255;

// Little-endian integers of 1 to 8 bytes, independent of the host's order.
uint64_t read_le(const uint8_t* p, std::size_t n) {
    uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

void write_le(uint8_t* p, uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

int32_t read_int(const uint8_t* value, std::size_t length) {
    switch (length) {
        case 1: return static_cast<int8_t>(value[0]);
        case 2: return static_cast<int16_t>(read_le(value, 2));
        default: return static_cast<int32_t>(read_le(value, 4));
    }
}

// Bytes an INT takes: 1 for 0..127, 2 for 128..32767, else 4.
std::size_t int_length(int32_t v) {
    if (v >= 0 && v <= 127) return 1;
    if (v >= 128 && v <= 32767) return 2;
    return 4;
}

float read_float(const uint8_t* p) {
    const uint32_t bits = static_cast<uint32_t>(read_le(p, 4));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double read_double(const uint8_t* p) {
    const uint64_t bits = read_le(p, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

}  // namespace

// A value about to be written, already in its wire form.
struct mInt::Value {
    uint8_t fixed[8];
    const uint8_t* bytes;  // the value bytes (fixed, or the caller's text/bytes)
    std::size_t len;       // count of bytes at `bytes`
    bool terminated;       // a zero byte follows (STRING)

    std::size_t length() const { return len + (terminated ? 1 : 0); }

    static Value number(uint64_t bits, std::size_t width) {
        Value v{};
        write_le(v.fixed, bits, width);
        v.len = width;
        return v;
    }
    static Value view(const void* p, std::size_t n, bool terminated) {
        Value v{};
        v.bytes = static_cast<const uint8_t*>(p);
        v.len = n;
        v.terminated = terminated;
        return v;
    }
    const uint8_t* data() const { return bytes != nullptr ? bytes : fixed; }

    static Value of(char c) { return number(static_cast<uint8_t>(c), 1); }
    static Value of(int32_t v) { return number(static_cast<uint32_t>(v), int_length(v)); }
    static Value of(int64_t v) { return number(static_cast<uint64_t>(v), 8); }
    static Value of(float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        return number(bits, 4);
    }
    static Value of(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return number(bits, 8);
    }
    static Value of(const MD_DateTime& dt) {
        Value v = number(0, 8);
        MD_DateTime::serialize(reinterpret_cast<char*>(v.fixed), dt);
        return v;
    }
    static Value of(const MD_EpochNS& e) { return number(e.epoch_ns, 8); }

    void writeTo(uint8_t* dst) const {
        if (len != 0) std::memcpy(dst, data(), len);
        if (terminated) dst[len] = 0;
    }
};

// ---------------------------------------------------------------------------
// Field

namespace {

// The value conversions of a record, shared by the Field operators and the
// getters (which call these directly: within the library an exported
// operator is an out-of-line call on every read).
void decode(const mInt::Field& f, char& v) { v = static_cast<char>(f.value()[0]); }
void decode(const mInt::Field& f, int32_t& v) { v = read_int(f.value(), f.length()); }
void decode(const mInt::Field& f, int64_t& v) { v = static_cast<int64_t>(read_le(f.value(), 8)); }
void decode(const mInt::Field& f, float& v) { v = read_float(f.value()); }
void decode(const mInt::Field& f, double& v) { v = read_double(f.value()); }
void decode(const mInt::Field& f, MD_Message::String& v) {
    const uint8_t len = f.length();
    v = MD_Message::String{reinterpret_cast<const char*>(f.value()), static_cast<uint16_t>(len == 0 ? 0 : len - 1)};
}
void decode(const mInt::Field& f, MD_Message::Buffer& v) { v = MD_Message::Buffer{f.value(), f.length()}; }
void decode(const mInt::Field& f, MD_EpochNS& v) { v.epoch_ns = read_le(f.value(), 8); }

template <class T>
T decoded(const mInt::Field& f) {
    T v;
    decode(f, v);
    return v;
}

}  // namespace

mInt::Field::operator char() const { return decoded<char>(*this); }
mInt::Field::operator int32_t() const { return decoded<int32_t>(*this); }
mInt::Field::operator int64_t() const { return decoded<int64_t>(*this); }
mInt::Field::operator float() const { return decoded<float>(*this); }
mInt::Field::operator double() const { return decoded<double>(*this); }
mInt::Field::operator MD_Message::String() const { return decoded<MD_Message::String>(*this); }
mInt::Field::operator MD_Message::Buffer() const { return decoded<MD_Message::Buffer>(*this); }
mInt::Field::operator MD_EpochNS() const { return decoded<MD_EpochNS>(*this); }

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

std::unique_ptr<MD_Message> mInt::create() const { return std::unique_ptr<MD_Message>(new mInt(true)); }

std::unique_ptr<MD_Message> mInt::clone() const { return std::unique_ptr<MD_Message>(new mInt(*this)); }

std::unique_ptr<MD_Message> mInt::move() { return std::unique_ptr<MD_Message>(new mInt(std::move(*this))); }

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
    // serves when it is that id's in this message's dictionary.
    if (rec->id != f.id() || index.dictionary() != &fmap) {
        const MD_FieldMap::const_iterator found = fmap.findById(f.id());
        rec = found != fmap.end() ? &*found : nullptr;
    }
    if (rec == nullptr || rec->type != type) return nullptr;
    const std::size_t value_start = offset + Field::header_length;
    if (value_start + f.length() > size || value_start + read_width > size) return nullptr;
    return record;
}

namespace {

// Converts a record found by findRecord (null: not readable) into `value`.
template <class T>
bool read_record(const uint8_t* record, T& value) {
    if (record == nullptr) return false;
    decode(mInt::Field(record), value);
    return true;
}

}  // namespace

bool mInt::getChar(FieldID id, char& value) const {
    return read_record(findRecord(id, DATATYPES::CHAR, 1), value);
}

bool mInt::getInt(FieldID id, int32_t& value) const {
    const uint8_t* r = findRecord(id, DATATYPES::INT, 0);
    if (r == nullptr) return false;
    const Field f(r);
    if (f.length() != 1 && f.length() != 2 && f.length() != 4) return false;
    decode(f, value);
    return true;
}

bool mInt::getInt64(FieldID id, int64_t& value) const {
    return read_record(findRecord(id, DATATYPES::INT64, 8), value);
}

bool mInt::getFloat(FieldID id, float& value) const {
    return read_record(findRecord(id, DATATYPES::FLOAT, 4), value);
}

bool mInt::getDouble(FieldID id, double& value) const {
    return read_record(findRecord(id, DATATYPES::DOUBLE, 8), value);
}

bool mInt::getString(FieldID id, String& value) const {
    return read_record(findRecord(id, DATATYPES::STRING, 0), value);
}

bool mInt::getBuffer(FieldID id, Buffer& value) const {
    return read_record(findRecord(id, DATATYPES::BUFFER, 0), value);
}

bool mInt::getDateTime(FieldID id, MD_DateTime& value) const {
    const uint8_t* r = findRecord(id, DATATYPES::DATETIME, 8);
    if (r == nullptr) return false;
    MD_DateTime::deserialize(value, reinterpret_cast<const char*>(Field(r).value()));
    return true;
}

bool mInt::getEpochNS(FieldID id, MD_EpochNS& value) const {
    return read_record(findRecord(id, DATATYPES::EPOCH_NSEC, 8), value);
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

// Appends a record for `id` (no existence test): index first, so that a
// refused id is reported before an over-long value.
bool mInt::appendField(FieldID id, TypeID type, const Value& value) {
    const std::size_t length = value.length();
    MsgData& data = *m_data;
    const std::size_t offset = data.size();
    if (!m_pOffsets->set(id, type, offset)) {
        std::cerr << "mInt Error: Attempting to ADD a field with incorrect id!" << std::endl;
        printError(id, type, length);
        return false;
    }
    if (length > MAX_LENGTH) {
        std::cerr << "mInt Error: Attempting to ADD field of length " << length << " which is > max length "
                  << MAX_LENGTH << std::endl;
        m_pOffsets->erase(id);
        return false;
    }
    if (!data.resize(offset + Field::header_length + length)) {
        m_pOffsets->erase(id);
        return false;
    }
    uint8_t* record = data.data() + offset;
    write_le(record, id, 2);
    record[2] = static_cast<uint8_t>(length);
    value.writeTo(record + Field::header_length);
    return true;
}

// In place when the stored length is `in_place_length` and the dictionary
// types the field as the updater does; otherwise remove and append.
bool mInt::updateField(FieldID id, TypeID type, const Value& value, std::size_t in_place_length) {
    const std::size_t offset = m_pOffsets->get(id);
    if (offset != 0) {
        MsgData& data = *m_data;
        const bool whole = offset + Field::header_length <= data.size() &&
                           offset + Field::header_length + Field(data.data() + offset).length() <= data.size();
        if (whole && Field(data.data() + offset).length() == in_place_length) {
            // Writing one type's bytes into a field of another type would
            // corrupt it: refuse, as the append path would for this id.
            if (fmap.idToType(id) != type) {
                std::cerr << "mInt Error: Attempting to ADD a field with incorrect id!" << std::endl;
                printError(id, type, in_place_length);
                return false;
            }
            uint8_t* stored = data.data() + offset + Field::header_length;
            if (value.length() == in_place_length) {
                value.writeTo(stored);
            } else {
                // An INT narrower than its 4 stored bytes keeps the 4-byte form.
                const uint32_t bits = static_cast<uint32_t>(read_int(value.data(), value.len));
                write_le(stored, bits, in_place_length);
            }
            return true;
        }
        erase(id);
    }
    return appendField(id, type, value);
}

bool mInt::addChar(FieldID id, char value) { return !exists(id) && appendField(id, DATATYPES::CHAR, Value::of(value)); }
bool mInt::addInt(FieldID id, int32_t value) { return !exists(id) && appendField(id, DATATYPES::INT, Value::of(value)); }
bool mInt::addInt64(FieldID id, int64_t value) {
    return !exists(id) && appendField(id, DATATYPES::INT64, Value::of(value));
}
bool mInt::addFloat(FieldID id, float value) {
    return !exists(id) && appendField(id, DATATYPES::FLOAT, Value::of(value));
}
bool mInt::addDouble(FieldID id, double value) {
    return !exists(id) && appendField(id, DATATYPES::DOUBLE, Value::of(value));
}
bool mInt::addString(FieldID id, String value) {
    return !exists(id) && withDetached(value, [&](String v) {
               return appendField(id, DATATYPES::STRING, Value::view(v.ptr, v.size, true));
           });
}
bool mInt::addBuffer(FieldID id, Buffer value) {
    return !exists(id) && withDetached(value, [&](Buffer v) {
               return appendField(id, DATATYPES::BUFFER, Value::view(v.ptr, v.size, false));
           });
}
bool mInt::addDateTime(FieldID id, MD_DateTime value) {
    return !exists(id) && appendField(id, DATATYPES::DATETIME, Value::of(value));
}
bool mInt::addEpochNS(FieldID id, MD_EpochNS value) {
    return !exists(id) && appendField(id, DATATYPES::EPOCH_NSEC, Value::of(value));
}

bool mInt::updateChar(FieldID id, char value) { return updateField(id, DATATYPES::CHAR, Value::of(value), 1); }
bool mInt::updateInt(FieldID id, int32_t value) { return updateField(id, DATATYPES::INT, Value::of(value), 4); }
bool mInt::updateInt64(FieldID id, int64_t value) { return updateField(id, DATATYPES::INT64, Value::of(value), 8); }
bool mInt::updateFloat(FieldID id, float value) { return updateField(id, DATATYPES::FLOAT, Value::of(value), 4); }
bool mInt::updateDouble(FieldID id, double value) {
    return updateField(id, DATATYPES::DOUBLE, Value::of(value), 8);
}
bool mInt::updateString(FieldID id, String value) {
    return withDetached(value, [&](String s) {
        const Value v = Value::view(s.ptr, s.size, true);
        return updateField(id, DATATYPES::STRING, v, v.length());
    });
}
bool mInt::updateBuffer(FieldID id, Buffer value) {
    return withDetached(value, [&](Buffer b) {
        const Value v = Value::view(b.ptr, b.size, false);
        return updateField(id, DATATYPES::BUFFER, v, v.length());
    });
}
bool mInt::updateDateTime(FieldID id, MD_DateTime value) {
    return updateField(id, DATATYPES::DATETIME, Value::of(value), 8);
}
bool mInt::updateEpochNS(FieldID id, MD_EpochNS value) {
    return updateField(id, DATATYPES::EPOCH_NSEC, Value::of(value), 8);
}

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
