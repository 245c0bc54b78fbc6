// MD_IterMap: the IterMap encoding's field cursor and every operation of the
// message on its buffer and index. Runs on the thread that owns the message;
// reads the dictionary without a lock and touches nothing but this message's
// buffer and index (and the standard error stream for its reports).
#include "MD/MD_IterMap.h"

#include <cstring>
#include <iostream>
#include <new>
#include <utility>

#include "MD_ValueCodec.h"

namespace MD {

namespace {

void report_itermap_error(const char* what) { std::cerr << "IterMap Error: " << what << std::endl; }

constexpr const char* kGetText = "Attempting to GET a field of incorrect type OR overflow error";
constexpr const char* kAddText = "Attempting to ADD a field with incorrect id or type";
constexpr const char* kUpdateText = "Attempting to UPDATE a field with incorrect type";

// Largest value length a STRING's 16-bit prefix can hold (text plus zero byte).
constexpr std::size_t kMaxStringLength = 65535;

DATATYPES::TypeID dictionary_type(const MD_FieldMap& fmap, FIELDS::FieldID id) {
    const MD_FieldMap::const_iterator rec = fmap.findById(id);
    return rec == fmap.end() ? DATATYPES::RAW : rec->type;
}

typedef IterMap::Field::Shape Shape;

// Numbers little-endian, like every multi-byte number of this encoding.
template <class T>
using IterMapCodec = detail::ValueCodec<T, detail::ByteOrder::little>;

// The value length cannot be stored (a STRING of 65535 text bytes).
template <class T>
bool too_long(const T& value) {
    return IterMapCodec<T>::code == DATATYPES::STRING &&
           IterMapCodec<T>::length(value) > kMaxStringLength;
}

// Writes a whole record at `p`: the id, the type's length prefix (none, 2 or
// 4 bytes) and the value's `length` bytes.
template <class T>
void write_itermap_record(uint8_t* p, FIELDS::FieldID id, std::size_t length, const T& value) {
    constexpr std::size_t prefix = IterMap::Field::size_lens[IterMapCodec<T>::code];
    vorn::detail::store_le<2>(p, id);
    if (prefix == 2)
        vorn::detail::store_le<2>(p + 2, static_cast<uint16_t>(length));
    else if (prefix == 4)
        vorn::detail::store_le<4>(p + 2, static_cast<uint32_t>(length));
    IterMapCodec<T>::write(p + 2 + prefix, value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Field

namespace {

// N little-endian bytes at `offset` from the cursor; bytes at or beyond the
// end of the content read as zero.
template <std::size_t N>
uint64_t bounded_le(const IterMap::Field& f, std::size_t offset) {
    return vorn::detail::load_le_bounded<N>(f.ptr(), f.available(), offset);
}

}  // namespace

IterMap::Field::FieldID IterMap::Field::id() const {
    return static_cast<FieldID>(bounded_le<2>(*this, 0));
}

IterMap::Field::TypeID IterMap::Field::type() const { return dictionary_type(*m_fmap, id()); }

namespace {

Shape shape_of(const IterMap::Field& f, const MD_FieldMap& fmap) {
    return IterMap::Field::shape(reinterpret_cast<const uint8_t*>(f.ptr()), f.available(), fmap);
}

// The first byte after a field of `length` bytes at p, or the end of the
// content when the field claims more bytes than remain.
const char* next_of(const char* p, const char* end, std::size_t avail, std::size_t length) {
    return length < avail ? p + length : (p < end ? end : p);
}

}  // namespace

uint32_t IterMap::Field::size() const { return shape_of(*this, *m_fmap).size; }

const char* IterMap::Field::next_ptr() const {
    return next_of(m_ptr, m_end, available(), shape_of(*this, *m_fmap).length());
}

bool IterMap::Field::isValid() const { return shape_of(*this, *m_fmap).length() <= available(); }

IterMap::Field::operator char() const {
    return static_cast<char>(bounded_le<1>(*this, header_length()));
}
IterMap::Field::operator int32_t() const {
    return static_cast<int32_t>(static_cast<uint32_t>(bounded_le<4>(*this, header_length())));
}
IterMap::Field::operator int64_t() const {
    return static_cast<int64_t>(bounded_le<8>(*this, header_length()));
}
IterMap::Field::operator float() const {
    return detail::bits_as<float>(static_cast<uint32_t>(bounded_le<4>(*this, header_length())));
}
IterMap::Field::operator double() const {
    return detail::bits_as<double>(bounded_le<8>(*this, header_length()));
}
IterMap::Field::operator MD_EpochNS() const {
    MD_EpochNS v;
    v.epoch_ns = bounded_le<8>(*this, header_length());
    return v;
}

IterMap::Field::operator MD_Message::String() const {
    const Shape s = shape_of(*this, *m_fmap);
    const std::size_t avail = available() > s.header ? available() - s.header : 0;
    const std::size_t length = std::min<std::size_t>(s.size, avail);
    // Without room for the zero byte the text is empty.
    const std::size_t text = s.size == 0 ? 0 : std::min<std::size_t>(s.size - 1, length);
    return MD_Message::String{m_ptr + s.header, static_cast<uint16_t>(text)};
}

IterMap::Field::operator MD_Message::Buffer() const {
    const Shape s = shape_of(*this, *m_fmap);
    const std::size_t avail = available() > s.header ? available() - s.header : 0;
    const std::size_t length = std::min<std::size_t>(s.size, avail);
    // A longer received BUFFER is reported in 16 bits.
    return MD_Message::Buffer{reinterpret_cast<const uint8_t*>(m_ptr + s.header),
                              static_cast<uint16_t>(length)};
}

// ---------------------------------------------------------------------------
// Construction and assignment

IterMap::IterMap(bool opt) : IterMap(opt, DEFAULT_ALLOCATOR) {}

IterMap::IterMap(bool, const Allocator& allocator) : MD_Message(allocator) { makeEmpty(); }

IterMap::IterMap(const IterMap& src) : MD_Message() {
    makeEmpty();
    *this = src;
}

IterMap::IterMap(IterMap&& src) : MD_Message() {
    swap(src);
    // The moved-from message is left a usable empty message.
    src.makeEmpty();
}

// setBinary replaces the drawn buffer's bytes and index whole; bytes it
// refuses (before touching either) leave an empty message rather than
// whatever the pools handed out.
IterMap::IterMap(const uint8_t* ptr, uint32_t size) : MD_Message() {
    if (!setBinary(ptr, size)) makeEmpty();
}

IterMap::IterMap(const uint8_t* ptr, uint32_t size, const Allocator& allocator)
    : MD_Message(allocator) {
    if (!setBinary(ptr, size)) makeEmpty();
}

IterMap::~IterMap() = default;

void IterMap::makeEmpty() {
    m_pOffsets->clear();
    MsgData& data = *m_data;
    data.clear();
    if (!data.reserve(MsgData::BLOCK_SIZE)) throw std::bad_alloc();
    data.resize(DATA_START);
    data.data()[0] = static_cast<uint8_t>(PROTOCOLS::ITERMAP);
}

IterMap& IterMap::operator=(const IterMap& src) {
    if (this == &src) return *this;
    MsgData& data = *m_data;
    const MsgData& from = *src.m_data;
    if (&data != &from) {
        if (!data.reserve(from.size())) throw std::bad_alloc();
        data.assign(from.data(), from.size());
    }
    *m_pOffsets = *src.m_pOffsets;
    return *this;
}

std::unique_ptr<MD_Message> IterMap::create() const { return std::make_unique<IterMap>(true); }

std::unique_ptr<MD_Message> IterMap::clone() const { return std::make_unique<IterMap>(*this); }

std::unique_ptr<MD_Message> IterMap::move() { return std::make_unique<IterMap>(std::move(*this)); }

// ---------------------------------------------------------------------------
// Reading

IterMap::Field IterMap::fieldAt(std::size_t offset) const {
    const uint8_t* base = m_data->data();
    const std::size_t size = m_data->size();
    return Field(base + std::min(offset, size), base + size, fmap);
}

IterMap::iterator IterMap::begin() const { return iterator(fieldAt(DATA_START)); }

IterMap::iterator IterMap::end() const { return iterator(fieldAt(m_data->size())); }

template <class T>
bool IterMap::getHelper(FieldID id, T& value) const {
    const Optimizer& index = *m_pOffsets;
    const FIELDS::field_rec* rec = nullptr;
    const std::size_t offset = index.get(id, rec);
    if (offset == 0) return false;
    const MsgData& data = *m_data;
    const std::size_t at = std::min(offset, data.size());
    const std::size_t avail = data.size() - at;
    const uint8_t* p = data.data() + at;
    // The index's record of the id serves when it is of this message's dictionary.
    const Shape s = Field::shape(p, avail, fmap, index.dictionary() == &fmap ? rec : nullptr);
    if (s.type != IterMapCodec<T>::code || s.length() > avail) {
        report_itermap_error(kGetText);
        printError(s.id, s.type, s.size);
        return false;
    }
    value = IterMapCodec<T>::read(p + s.header, s.size);
    return true;
}

const uint8_t* IterMap::getDataPtr(FieldID id, TypeID& type, int& size) const {
    const std::size_t offset = m_pOffsets->get(id);
    if (offset == 0) return nullptr;
    const MsgData& data = *m_data;
    const std::size_t at = std::min(offset, data.size());
    const std::size_t avail = data.size() - at;
    const Shape s = Field::shape(data.data() + at, avail, fmap);
    type = s.type;
    // A field cut short by the end of the content shows only what is there.
    const std::size_t value_avail = avail > s.header ? avail - s.header : 0;
    size = static_cast<int>(std::min<std::size_t>(s.size, value_avail));
    return data.data() + at + s.header;
}

void IterMap::getFieldIDs(std::back_insert_iterator<std::vector<FieldID>> out) const {
    const MsgData& data = *m_data;
    const uint8_t* const base = data.data();
    const std::size_t size = data.size();
    std::size_t pos = DATA_START;
    while (pos < size) {
        const Shape s = Field::shape(base + pos, size - pos, fmap);
        *out++ = s.id;
        // A field claiming more bytes than remain ends the content.
        pos = s.length() < size - pos ? pos + s.length() : size;
    }
}

// ---------------------------------------------------------------------------
// Adding and updating

// The common case (a new id of the adder's type, a storable length, room in
// the buffer) runs without a call; every other case takes the checked path.
template <class T>
bool IterMap::addField(FieldID id, T value) {
    MsgData& data = *m_data;
    constexpr std::size_t prefix = Field::size_lens[IterMapCodec<T>::code];
    const std::size_t length = IterMapCodec<T>::length(value);
    if (!too_long(value) && 2 + prefix + length <= data.spare() &&
        m_pOffsets->claim_new(id, IterMapCodec<T>::code, data.size())) {
        write_itermap_record(data.extend_within(2 + prefix + length), id, length, value);
        return true;
    }
    return addChecked(id, value);
}

template <class T>
bool IterMap::addChecked(FieldID id, T value) {
    MsgData& data = *m_data;
    const std::size_t prefix = Field::size_lens[IterMapCodec<T>::code];
    const std::size_t length = IterMapCodec<T>::length(value);
    // A STRING length that would not fit its prefix is refused, never wrapped.
    // A present id is refused without a report, before any other test.
    const Optimizer::Claim claim =
        too_long(value) ? (m_pOffsets->get(id) != 0 ? Optimizer::kPresent : Optimizer::kRefused)
                        : m_pOffsets->claim(id, IterMapCodec<T>::code, data.size());
    if (claim == Optimizer::kPresent) return false;
    if (claim == Optimizer::kRefused) {
        report_itermap_error(kAddText);
        printError(id, IterMapCodec<T>::code, length);
        return false;
    }
    const std::size_t start = data.size();
    const std::size_t record = 2 + prefix + length;
    if (!data.resize(start + record)) {
        m_pOffsets->erase(id);
        return false;
    }
    write_itermap_record(data.data() + start, id, length, value);
    return true;
}

template <class T>
bool IterMap::updateField(FieldID id, T value) {
    const std::size_t offset = m_pOffsets->get(id);
    if (offset == 0) return detail::append_from_update(*this, id, value);
    const std::size_t length = IterMapCodec<T>::length(value);
    MsgData& data = *m_data;
    const std::size_t at = std::min(offset, data.size());
    const std::size_t avail = data.size() - at;
    const Shape s = Field::shape(data.data() + at, avail, fmap);
    if (too_long(value)) {
        report_itermap_error(kUpdateText);
        printError(id, s.type, length);
        return false;
    }
    // A field cut short by the end of the content is never written in place.
    if (s.size == length && s.length() <= avail) {
        if (s.type != IterMapCodec<T>::code) {
            report_itermap_error(kUpdateText);
            printError(id, s.type, length);
            return false;
        }
        IterMapCodec<T>::write(data.data() + at + s.header, value);
        return true;
    }
    erase(id);
    return detail::append_from_update(*this, id, value);
}

// ---------------------------------------------------------------------------
// The typed families

#define MD_ENCODING IterMap
MD_VALUE_TYPES(MD_DETAIL_DEFINE_TYPED_OPERATIONS)
MD_VALUE_TYPES(MD_DETAIL_INSTANTIATE_FAMILIES)
#undef MD_ENCODING

// ---------------------------------------------------------------------------
// Removing, loading, state

bool IterMap::erase(FieldID id) { return eraseRecord<Field>(id, DATA_START); }

bool IterMap::erase(const std::set<FieldID>& ids) { return eraseRecords<Field>(ids, DATA_START); }

bool IterMap::erase(const std::vector<FieldID>& ids) {
    return eraseRecords<Field>(ids, DATA_START);
}

void IterMap::clear() {
    MsgData& data = *m_data;
    const bool had_header = data.size() >= DATA_START;
    if (data.capacity() == 0 && !data.reserve(MsgData::BLOCK_SIZE)) throw std::bad_alloc();
    data.resize(DATA_START);
    // Byte 0 is kept; only a buffer that never held the header gets it.
    if (!had_header) data.data()[0] = static_cast<uint8_t>(PROTOCOLS::ITERMAP);
    m_pOffsets->clear();
}

bool IterMap::empty() const { return getSize() <= DATA_START; }

bool IterMap::exists(FieldID id) const { return m_pOffsets->get(id) != 0; }

const uint8_t* IterMap::getBinary() const { return m_data->data(); }

uint32_t IterMap::getSize() const { return static_cast<uint32_t>(m_data->size()); }

bool IterMap::setBinary(const uint8_t* bytes, uint32_t size) {
    // Without its header byte there is no message to load.
    if (bytes == nullptr || size < DATA_START) return false;
    MsgData& data = *m_data;
    if (!data.reserve(size)) return false;
    m_pOffsets->clear();
    data.assign(bytes, size);
    optimize<Field>(DATA_START);
    return true;
}

}  // namespace MD
