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

#include "MD_ValueCodec.h"

namespace MD {

namespace {

// Numbers big-endian; the two time values keep their little-endian forms.
template <class T>
using MsgTCodec = detail::ValueCodec<T, detail::ByteOrder::big>;

// The value bytes of a field (checked by the caller) as its type's value.
template <class T>
T msgt_value(const MsgT::Field& f) {
    return MsgTCodec<T>::read(reinterpret_cast<const uint8_t*>(f.data_ptr()), f.size());
}

// The smallest L a getter accepts: the fixed value size; variable types
// accept any length.
uint32_t min_length(DATATYPES::TypeID code) {
    return code < DATATYPES::NUM_TYPES ? DATATYPES::length[code] : 0;
}

void report_msgt_error(const char* text, FIELDS::FieldID id, DATATYPES::TypeID type,
                       std::size_t size) {
    std::cerr << "MsgT Error: " << text << std::endl;
    MD_Message::printError(id, type, size);
}

}  // namespace

// ---- Field ----

MsgT::Field::operator int32_t() const { return msgt_value<int32_t>(*this); }
MsgT::Field::operator int64_t() const { return msgt_value<int64_t>(*this); }
MsgT::Field::operator float() const { return msgt_value<float>(*this); }
MsgT::Field::operator double() const { return msgt_value<double>(*this); }
MsgT::Field::operator MD_EpochNS() const { return msgt_value<MD_EpochNS>(*this); }
MsgT::Field::operator MD_Message::String() const { return msgt_value<MD_Message::String>(*this); }
MsgT::Field::operator MD_Message::Buffer() const { return msgt_value<MD_Message::Buffer>(*this); }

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
    if (info.truncated || info.type != MsgTCodec<T>::code ||
        info.report_size < min_length(MsgTCodec<T>::code)) {
        report_msgt_error("Attempting to GET a field of incorrect type!", info.id, info.type,
                          info.report_size);
        return false;
    }
    value = msgt_value<T>(Field(data.data() + offset));
    return true;
}

// ---- writing ----

namespace {

// Writes a whole field at `p`: id, type and length (big-endian), then the
// value's `length` bytes.
template <class T>
void write_msgt_record(uint8_t* p, FIELDS::FieldID id, uint32_t length, const T& value) {
    vorn::detail::store_be<2>(p, id);
    vorn::detail::store_be<2>(p + 2, MsgTCodec<T>::code);
    vorn::detail::store_be<4>(p + 4, length);
    MsgTCodec<T>::write(p + MsgT::Field::HEADER_LENGTH, value);
}

}  // namespace

// The common case (a new id of the adder's type, room in the buffer) runs
// without a call; every other case takes the checked path.
template <class T>
bool MsgT::addField(FieldID id, T value) {
    MsgData& data = *m_data;
    const uint32_t length = static_cast<uint32_t>(MsgTCodec<T>::length(value));
    if (Field::HEADER_LENGTH + std::size_t{length} <= data.spare() &&
        m_pOffsets->claim_new(id, MsgTCodec<T>::code, data.size())) {
        write_msgt_record(data.extend_within(Field::HEADER_LENGTH + length), id, length, value);
        return true;
    }
    return addChecked(id, value);
}

template <class T>
bool MsgT::addChecked(FieldID id, T value) {
    MsgData& data = *m_data;
    const uint32_t length = static_cast<uint32_t>(MsgTCodec<T>::length(value));
    const std::size_t offset = data.size();
    const Optimizer::Claim claim = m_pOffsets->claim(id, MsgTCodec<T>::code, offset);
    if (claim == Optimizer::kPresent) return false;
    if (claim == Optimizer::kRefused) {
        report_msgt_error("Attempting to ADD a field with incorrect id or type!", id,
                          MsgTCodec<T>::code, length);
        return false;
    }
    // The whole field is reserved at once: one growth at most.
    if (!data.resize(offset + Field::HEADER_LENGTH + length)) {
        m_pOffsets->erase(id);
        return false;
    }
    write_msgt_record(data.data() + offset, id, length, value);
    return true;
}

template <class T>
bool MsgT::updateField(FieldID id, T value) {
    const std::size_t offset = m_pOffsets->get(id);
    if (offset == 0) return detail::append_from_update(*this, id, value);
    MsgData& data = *m_data;
    const uint32_t length = static_cast<uint32_t>(MsgTCodec<T>::length(value));
    const std::size_t available = offset < data.size() ? data.size() - offset : 0;
    const WalkInfo info = Field::header_info(data.data() + offset, available);
    if (info.type != MsgTCodec<T>::code) {
        report_msgt_error("Attempting to UPDATE a field with an incorrect type!", info.id,
                          info.type, length);
        return false;
    }
    // In place only when the stored value has the new length and lies
    // wholly inside the content; otherwise the field moves to the end.
    if (info.report_size == length && !info.truncated) {
        MsgTCodec<T>::write(data.data() + offset + Field::HEADER_LENGTH, value);
        return true;
    }
    erase(id);
    return detail::append_from_update(*this, id, value);
}

#define MD_ENCODING MsgT
MD_VALUE_TYPES(MD_DETAIL_DEFINE_TYPED_OPERATIONS)
MD_VALUE_TYPES(MD_DETAIL_INSTANTIATE_FAMILIES)
#undef MD_ENCODING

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
