// MD_MsgT: the MsgT encoding: the field cursor, the typed reads and writes,
// removal, loading and listing of fields. Runs in the thread that owns the
// message; touches only the message's own buffer and index, reads the
// dictionary without a lock, and writes its reports to standard error.
//
// Every indexed field lies wholly inside the content: loading and removal
// run the validation walk, which cuts a record that runs past the end, and
// the writers only append whole fields or overwrite values of equal length.
// The getters still check the bounds before they read.
#include "MD/MD_MsgT.h"

#include <cstring>
#include <iostream>

namespace MD {

namespace {

uint32_t load_be32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

uint64_t load_be64(const char* p) { return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4); }

uint64_t load_le64(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

void store_be(uint8_t* dst, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        dst[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

void store_le64(uint8_t* dst, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        dst[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Per value type: the type code, the value length L an adder writes, how the
// value bytes are written and how they are read from a checked field.
template <class T>
struct Codec;

template <>
struct Codec<char> {
    static constexpr DATATYPES::TypeID code = DATATYPES::CHAR;
    static uint32_t length(char) { return 1; }
    static void write(uint8_t* dst, char v) { dst[0] = static_cast<uint8_t>(v); }
    static void read(const MsgT::Field& f, char& v) { v = static_cast<char>(f); }
};

template <>
struct Codec<int32_t> {
    static constexpr DATATYPES::TypeID code = DATATYPES::INT;
    static uint32_t length(int32_t) { return 4; }
    static void write(uint8_t* dst, int32_t v) { store_be(dst, static_cast<uint32_t>(v), 4); }
    static void read(const MsgT::Field& f, int32_t& v) { v = static_cast<int32_t>(load_be32(f.data_ptr())); }
};

template <>
struct Codec<int64_t> {
    static constexpr DATATYPES::TypeID code = DATATYPES::INT64;
    static uint32_t length(int64_t) { return 8; }
    static void write(uint8_t* dst, int64_t v) { store_be(dst, static_cast<uint64_t>(v), 8); }
    static void read(const MsgT::Field& f, int64_t& v) { v = static_cast<int64_t>(load_be64(f.data_ptr())); }
};

template <>
struct Codec<float> {
    static constexpr DATATYPES::TypeID code = DATATYPES::FLOAT;
    static uint32_t length(float) { return 4; }
    static void write(uint8_t* dst, float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        store_be(dst, bits, 4);
    }
    static void read(const MsgT::Field& f, float& v) {
        const uint32_t bits = load_be32(f.data_ptr());
        std::memcpy(&v, &bits, 4);
    }
};

template <>
struct Codec<double> {
    static constexpr DATATYPES::TypeID code = DATATYPES::DOUBLE;
    static uint32_t length(double) { return 8; }
    static void write(uint8_t* dst, double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        store_be(dst, bits, 8);
    }
    static void read(const MsgT::Field& f, double& v) {
        const uint64_t bits = load_be64(f.data_ptr());
        std::memcpy(&v, &bits, 8);
    }
};

template <>
struct Codec<MD_Message::String> {
    static constexpr DATATYPES::TypeID code = DATATYPES::STRING;
    static uint32_t length(const MD_Message::String& v) { return uint32_t{v.size} + 1; }
    static void write(uint8_t* dst, const MD_Message::String& v) {
        if (v.size != 0) std::memcpy(dst, v.ptr, v.size);
        dst[v.size] = 0;
    }
    // A length of 0 (no room for the zero byte) reads as the empty text.
    static void read(const MsgT::Field& f, MD_Message::String& v) {
        const uint32_t len = f.size();
        v = MD_Message::String{f.data_ptr(), static_cast<uint16_t>(len == 0 ? 0 : len - 1)};
    }
};

template <>
struct Codec<MD_Message::Buffer> {
    static constexpr DATATYPES::TypeID code = DATATYPES::BUFFER;
    static uint32_t length(const MD_Message::Buffer& v) { return v.size; }
    static void write(uint8_t* dst, const MD_Message::Buffer& v) {
        if (v.size != 0) std::memcpy(dst, v.ptr, v.size);
    }
    static void read(const MsgT::Field& f, MD_Message::Buffer& v) {
        v = MD_Message::Buffer{reinterpret_cast<const uint8_t*>(f.data_ptr()), static_cast<uint16_t>(f.size())};
    }
};

template <>
struct Codec<MD_DateTime> {
    static constexpr DATATYPES::TypeID code = DATATYPES::DATETIME;
    static uint32_t length(const MD_DateTime&) { return 8; }
    static void write(uint8_t* dst, const MD_DateTime& v) {
        MD_DateTime::serialize(reinterpret_cast<char*>(dst), v);
    }
    static void read(const MsgT::Field& f, MD_DateTime& v) {
        MD_DateTime::deserialize(v, f.data_ptr());
    }
};

template <>
struct Codec<MD_EpochNS> {
    static constexpr DATATYPES::TypeID code = DATATYPES::EPOCH_NSEC;
    static uint32_t length(const MD_EpochNS&) { return 8; }
    static void write(uint8_t* dst, const MD_EpochNS& v) { store_le64(dst, v.epoch_ns); }
    static void read(const MsgT::Field& f, MD_EpochNS& v) { v.epoch_ns = load_le64(f.data_ptr()); }
};

// The smallest L a getter accepts: the fixed value size; variable types
// accept any length.
uint32_t min_length(DATATYPES::TypeID code) {
    return code < DATATYPES::NUM_TYPES ? DATATYPES::length[code] : 0;
}

void report(const char* text, FIELDS::FieldID id, DATATYPES::TypeID type, std::size_t size) {
    std::cerr << "MsgT Error: " << text << std::endl;
    MD_Message::printError(id, type, size);
}

}  // namespace

// ---- Field ----

namespace {

// The getters' conversions (Codec), shared by the Field operators.
template <class T>
T decoded(const MsgT::Field& f) {
    T v;
    Codec<T>::read(f, v);
    return v;
}

}  // namespace

MsgT::Field::operator int32_t() const { return decoded<int32_t>(*this); }
MsgT::Field::operator int64_t() const { return decoded<int64_t>(*this); }
MsgT::Field::operator float() const { return decoded<float>(*this); }
MsgT::Field::operator double() const { return decoded<double>(*this); }
MsgT::Field::operator MD_EpochNS() const { return decoded<MD_EpochNS>(*this); }
MsgT::Field::operator MD_Message::String() const { return decoded<MD_Message::String>(*this); }
MsgT::Field::operator MD_Message::Buffer() const { return decoded<MD_Message::Buffer>(*this); }

// ---- construction ----

void MsgT::makeEmpty() {
    MsgData& data = *m_data;
    data.clear();
    m_pOffsets->clear();
    if (data.capacity() <= 3) data.reserve(MsgData::BLOCK_SIZE);
    data.resize(DATA_START);
    std::memcpy(data.data(), MAGIC, DATA_START);
}

MsgT::MsgT(bool opt) : MsgT(opt, DEFAULT_ALLOCATOR) {}

MsgT::MsgT(bool, const Allocator& allocator) : MD_Message(allocator) { makeEmpty(); }

MsgT::MsgT(const MsgT& src) : MD_Message() { *this = src; }

MsgT::MsgT(MsgT&& src) : MD_Message() {
    swap(src);
    // The moved-from message keeps a sound state: empty, with its magic.
    src.makeEmpty();
}

// setBinary replaces the drawn buffer's bytes and index whole; bytes it
// refuses (before touching either) leave an empty message rather than
// whatever the pools handed out.
MsgT::MsgT(const uint8_t* ptr, uint32_t size) : MD_Message() {
    if (!setBinary(ptr, size)) makeEmpty();
}

MsgT::MsgT(const uint8_t* ptr, uint32_t size, const Allocator& allocator) : MD_Message(allocator) {
    if (!setBinary(ptr, size)) makeEmpty();
}

MsgT::~MsgT() = default;

MsgT& MsgT::operator=(const MsgT& src) {
    if (this == &src || m_data.get() == src.m_data.get()) return *this;
    MsgData& data = *m_data;
    data.clear();
    if (!data.assign(src.m_data->data(), src.m_data->size())) {
        // Out of memory: stay a sound empty message rather than half a copy.
        makeEmpty();
        return *this;
    }
    *m_pOffsets = *src.m_pOffsets;
    return *this;
}

std::unique_ptr<MD_Message> MsgT::create() const { return std::make_unique<MsgT>(false); }

std::unique_ptr<MD_Message> MsgT::clone() const { return std::make_unique<MsgT>(*this); }

std::unique_ptr<MD_Message> MsgT::move() { return std::make_unique<MsgT>(std::move(*this)); }

// ---- reading ----

const uint8_t* MsgT::getDataPtr(FieldID id, TypeID& type, int& size) const {
    const std::size_t offset = m_pOffsets->get(id);
    if (offset == 0) return nullptr;
    const Field f(m_data->data() + offset);
    type = f.type();
    size = static_cast<int>(f.size());
    return reinterpret_cast<const uint8_t*>(f.data_ptr());
}

template <class T>
bool MsgT::getHelper(FieldID id, T& value) const {
    const std::size_t offset = m_pOffsets->get(id);
    if (offset == 0) return false;
    const MsgData& data = *m_data;
    const std::size_t available = offset < data.size() ? data.size() - offset : 0;
    const WalkInfo info = Field::header_info(data.data() + offset, available);
    // Readable: stored type is the getter's, the value lies inside the
    // content, and it is long enough for a fixed-size read.
    if (info.truncated || info.type != Codec<T>::code ||
        info.report_size < min_length(Codec<T>::code)) {
        report("Attempting to GET a field of incorrect type!", info.id, info.type,
               info.report_size);
        return false;
    }
    Codec<T>::read(Field(data.data() + offset), value);
    return true;
}

bool MsgT::getChar(FieldID id, char& v) const { return getHelper(id, v); }
bool MsgT::getInt(FieldID id, int32_t& v) const { return getHelper(id, v); }
bool MsgT::getInt64(FieldID id, int64_t& v) const { return getHelper(id, v); }
bool MsgT::getFloat(FieldID id, float& v) const { return getHelper(id, v); }
bool MsgT::getDouble(FieldID id, double& v) const { return getHelper(id, v); }
bool MsgT::getString(FieldID id, String& v) const { return getHelper(id, v); }
bool MsgT::getBuffer(FieldID id, Buffer& v) const { return getHelper(id, v); }
bool MsgT::getDateTime(FieldID id, MD_DateTime& v) const { return getHelper(id, v); }
bool MsgT::getEpochNS(FieldID id, MD_EpochNS& v) const { return getHelper(id, v); }

// ---- writing ----

template <class T>
bool MsgT::addField(FieldID id, T value) {
    MsgData& data = *m_data;
    const uint32_t length = Codec<T>::length(value);
    const std::size_t offset = data.size();
    if (!m_pOffsets->set(id, Codec<T>::code, offset)) {
        report("Attempting to ADD a field with incorrect id or type!", id, Codec<T>::code, length);
        return false;
    }
    // The whole field is reserved at once: one growth at most.
    if (!data.resize(offset + Field::HEADER_LENGTH + length)) {
        m_pOffsets->erase(id);
        return false;
    }
    uint8_t* p = data.data() + offset;
    store_be(p, id, 2);
    store_be(p + 2, Codec<T>::code, 2);
    store_be(p + 4, length, 4);
    Codec<T>::write(p + Field::HEADER_LENGTH, value);
    return true;
}

template <class T>
bool MsgT::updateField(FieldID id, T value) {
    const std::size_t offset = m_pOffsets->get(id);
    if (offset == 0) return addField(id, value);
    MsgData& data = *m_data;
    const uint32_t length = Codec<T>::length(value);
    const std::size_t available = offset < data.size() ? data.size() - offset : 0;
    const WalkInfo info = Field::header_info(data.data() + offset, available);
    if (info.type != Codec<T>::code) {
        report("Attempting to UPDATE a field with an incorrect type!", info.id, info.type, length);
        return false;
    }
    // In place only when the stored value has the new length and lies
    // wholly inside the content; otherwise the field moves to the end.
    if (info.report_size == length && !info.truncated) {
        Codec<T>::write(data.data() + offset + Field::HEADER_LENGTH, value);
        return true;
    }
    erase(id);
    return addField(id, value);
}

bool MsgT::addChar(FieldID id, char v) { return !exists(id) && addField(id, v); }
bool MsgT::addInt(FieldID id, int32_t v) { return !exists(id) && addField(id, v); }
bool MsgT::addInt64(FieldID id, int64_t v) { return !exists(id) && addField(id, v); }
bool MsgT::addFloat(FieldID id, float v) { return !exists(id) && addField(id, v); }
bool MsgT::addDouble(FieldID id, double v) { return !exists(id) && addField(id, v); }
bool MsgT::addString(FieldID id, String v) {
    return !exists(id) && withDetached(v, [&](String d) { return addField(id, d); });
}
bool MsgT::addBuffer(FieldID id, Buffer v) {
    return !exists(id) && withDetached(v, [&](Buffer d) { return addField(id, d); });
}
bool MsgT::addDateTime(FieldID id, MD_DateTime v) { return !exists(id) && addField(id, v); }
bool MsgT::addEpochNS(FieldID id, MD_EpochNS v) { return !exists(id) && addField(id, v); }

bool MsgT::updateChar(FieldID id, char v) { return updateField(id, v); }
bool MsgT::updateInt(FieldID id, int32_t v) { return updateField(id, v); }
bool MsgT::updateInt64(FieldID id, int64_t v) { return updateField(id, v); }
bool MsgT::updateFloat(FieldID id, float v) { return updateField(id, v); }
bool MsgT::updateDouble(FieldID id, double v) { return updateField(id, v); }
bool MsgT::updateString(FieldID id, String v) {
    return withDetached(v, [&](String d) { return updateField(id, d); });
}
bool MsgT::updateBuffer(FieldID id, Buffer v) {
    return withDetached(v, [&](Buffer d) { return updateField(id, d); });
}
bool MsgT::updateDateTime(FieldID id, MD_DateTime v) { return updateField(id, v); }
bool MsgT::updateEpochNS(FieldID id, MD_EpochNS v) { return updateField(id, v); }

template bool MsgT::getHelper(FieldID, char&) const;
template bool MsgT::getHelper(FieldID, int32_t&) const;
template bool MsgT::getHelper(FieldID, int64_t&) const;
template bool MsgT::getHelper(FieldID, float&) const;
template bool MsgT::getHelper(FieldID, double&) const;
template bool MsgT::getHelper(FieldID, String&) const;
template bool MsgT::getHelper(FieldID, Buffer&) const;
template bool MsgT::getHelper(FieldID, MD_DateTime&) const;
template bool MsgT::getHelper(FieldID, MD_EpochNS&) const;
template bool MsgT::addField(FieldID, char);
template bool MsgT::addField(FieldID, int32_t);
template bool MsgT::addField(FieldID, int64_t);
template bool MsgT::addField(FieldID, float);
template bool MsgT::addField(FieldID, double);
template bool MsgT::addField(FieldID, String);
template bool MsgT::addField(FieldID, Buffer);
template bool MsgT::addField(FieldID, MD_DateTime);
template bool MsgT::addField(FieldID, MD_EpochNS);
template bool MsgT::updateField(FieldID, char);
template bool MsgT::updateField(FieldID, int32_t);
template bool MsgT::updateField(FieldID, int64_t);
template bool MsgT::updateField(FieldID, float);
template bool MsgT::updateField(FieldID, double);
template bool MsgT::updateField(FieldID, String);
template bool MsgT::updateField(FieldID, Buffer);
template bool MsgT::updateField(FieldID, MD_DateTime);
template bool MsgT::updateField(FieldID, MD_EpochNS);

// ---- removal ----

bool MsgT::erase(FieldID id) { return eraseRecord<Field>(id, DATA_START); }

bool MsgT::erase(const std::set<FieldID>& ids) { return eraseRecords<Field>(ids, DATA_START); }

bool MsgT::erase(const std::vector<FieldID>& ids) { return eraseRecords<Field>(ids, DATA_START); }

void MsgT::clear() {
    MsgData& data = *m_data;
    if (data.capacity() <= 3) {
        // A buffer without room for the magic never held it: write it.
        makeEmpty();
        return;
    }
    data.resize(DATA_START);
    m_pOffsets->clear();
}

// ---- whole message ----

bool MsgT::empty() const { return getSize() <= DATA_START; }

bool MsgT::exists(FieldID id) const { return m_pOffsets->get(id) != 0; }

const uint8_t* MsgT::getBinary() const { return m_data->data(); }

uint32_t MsgT::getSize() const { return static_cast<uint32_t>(m_data->size()); }

bool MsgT::setBinary(const uint8_t* bytes, uint32_t size) {
    // Fewer bytes than the magic are no message: refused, like null bytes.
    if (bytes == nullptr || size < DATA_START) return false;
    if (!m_data->assign(bytes, size)) return false;
    m_pOffsets->clear();
    optimize<Field>(DATA_START);
    return true;
}

void MsgT::getFieldIDs(std::back_insert_iterator<std::vector<FieldID>> out) const {
    const MsgData& data = *m_data;
    std::size_t pos = DATA_START;
    while (pos < data.size()) {
        const WalkInfo info = Field::header_info(data.data() + pos, data.size() - pos);
        // The walk leaves no cut-short record; stop at one all the same.
        if (info.truncated) break;
        *out++ = info.id;
        pos += info.length;
    }
}

MsgT::iterator MsgT::begin() const { return iterator(m_data->data() + DATA_START); }

MsgT::iterator MsgT::end() const { return iterator(m_data->data() + m_data->size()); }

}  // namespace MD
