// MD_Message: the encoding-independent part of a message: construction from
// the pools, swap, the std::string and dynamic-value accessors, the price
// from three integer fields, copying fields between messages, iteration, the
// field report and the validation walk's reports. Runs in the thread that
// owns the message; touches only the message(s) passed in, the dictionary
// (read only) and the walk's report counters (atomic, one per encoding and
// process, defined in MD_ProcessState.cpp).
#include "MD/MD_Message.h"

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace MD {

MD_Message::MD_Message()
    : fmap(*MD_FieldMap::instance()), m_data(true, nullptr), m_pOffsets(true, nullptr) {}

MD_Message::MD_Message(const Allocator& allocator)
    : fmap(*MD_FieldMap::instance()),
      m_data(true, allocator.data_container),
      m_pOffsets(true, allocator.offsets_container) {}

// The handles give the index, then the buffer, back to their pools.
MD_Message::~MD_Message() = default;

void MD_Message::swap(MD_Message& other) {
    m_data.swap(other.m_data);
    m_pOffsets.swap(other.m_pOffsets);
}

bool MD_Message::getString(FieldID id, std::string& text) const {
    String view{nullptr, 0};
    if (!getString(id, view)) return false;
    if (view.size == 0) text.clear();
    else text.assign(view.ptr, view.size);
    return true;
}

bool MD_Message::addString(FieldID id, const std::string& text) {
    return addString(id, String{text.data(), static_cast<uint16_t>(text.size())});
}

bool MD_Message::updateString(FieldID id, const std::string& text) {
    return updateString(id, String{text.data(), static_cast<uint16_t>(text.size())});
}

namespace {

typedef MD_Message::String String;
typedef MD_Message::Buffer Buffer;
typedef FIELDS::FieldID FieldID;

// The typed operations of one value type, and how a dynamic value holds it.
// `read` takes the value out of a variant through its checked accessor
// (BadVariantCast for another kind); `scratch` holds a private copy of
// bytes where the value is a view.
template <class T>
struct ValueAccess;

#define QV_VALUE_ACCESS(TYPE, NAME, ACCESSOR)                                                   \
    template <>                                                                                 \
    struct ValueAccess<TYPE> {                                                                  \
        typedef TYPE type;                                                                      \
        static bool get(const MD_Message& m, FieldID id, TYPE& v) { return m.get##NAME(id, v); } \
        static bool add(MD_Message& m, FieldID id, TYPE v) { return m.add##NAME(id, v); }        \
        static bool update(MD_Message& m, FieldID id, TYPE v) { return m.update##NAME(id, v); }  \
        static TYPE read(const MD_Variant& value, std::vector<uint8_t>&) {                      \
            return value.ACCESSOR();                                                            \
        }                                                                                       \
        static void store(MD_Variant& value, TYPE v) { value.ACCESSOR(v); }                     \
    };

QV_VALUE_ACCESS(char, Char, Char)
QV_VALUE_ACCESS(int32_t, Int, Int)
QV_VALUE_ACCESS(int64_t, Int64, Int64)
QV_VALUE_ACCESS(float, Float, Float)
QV_VALUE_ACCESS(double, Double, Double)
QV_VALUE_ACCESS(MD_DateTime, DateTime, DateTime)
QV_VALUE_ACCESS(MD_EpochNS, EpochNS, EpochNS)
#undef QV_VALUE_ACCESS

template <>
struct ValueAccess<String> {
    typedef String type;
    static bool get(const MD_Message& m, FieldID id, String& v) { return m.getString(id, v); }
    static bool add(MD_Message& m, FieldID id, String v) { return m.addString(id, v); }
    static bool update(MD_Message& m, FieldID id, String v) { return m.updateString(id, v); }
    // A view of the variant's text, its length taken as 16 bits.
    static String read(const MD_Variant& value, std::vector<uint8_t>&) {
        const std::string& text = value.String();
        return String{text.data(), static_cast<uint16_t>(text.size())};
    }
    static void store(MD_Variant& value, String v) { value.String(v.size == 0 ? "" : v.ptr, v.size); }
};

template <>
struct ValueAccess<Buffer> {
    typedef Buffer type;
    static bool get(const MD_Message& m, FieldID id, Buffer& v) { return m.getBuffer(id, v); }
    static bool add(MD_Message& m, FieldID id, Buffer v) { return m.addBuffer(id, v); }
    static bool update(MD_Message& m, FieldID id, Buffer v) { return m.updateBuffer(id, v); }
    // A private copy of the variant's bytes, its length taken as 16 bits.
    static Buffer read(const MD_Variant& value, std::vector<uint8_t>& scratch) {
        const BufferHolder& held = value.Buffer();
        const uint16_t size = held.data != nullptr ? static_cast<uint16_t>(held.size) : 0;
        scratch.assign(held.data, held.data + size);
        return Buffer{scratch.data(), size};
    }
    static void store(MD_Variant& value, Buffer v) { value.Buffer(v.ptr, v.size); }
};

// Calls `f` with the ValueAccess of the id's dictionary type; false for an
// id the dictionary does not know and for types without typed operations.
template <class F>
bool with_value_type(const MD_FieldMap& fmap, FieldID id, F&& f) {
    MD_FieldMap::const_iterator rec = fmap.findById(id);
    if (rec == fmap.end()) return false;
    switch (rec->type) {
        case DATATYPES::CHAR: return f(ValueAccess<char>());
        case DATATYPES::INT: return f(ValueAccess<int32_t>());
        case DATATYPES::INT64: return f(ValueAccess<int64_t>());
        case DATATYPES::FLOAT: return f(ValueAccess<float>());
        case DATATYPES::DOUBLE: return f(ValueAccess<double>());
        case DATATYPES::STRING: return f(ValueAccess<String>());
        case DATATYPES::BUFFER: return f(ValueAccess<Buffer>());
        case DATATYPES::DATETIME: return f(ValueAccess<MD_DateTime>());
        case DATATYPES::EPOCH_NSEC: return f(ValueAccess<MD_EpochNS>());
        default: return false;
    }
}

// Writes one field from a dynamic value through the adder or the updater of
// the id's dictionary type. A value of another kind than the field's type is
// refused (false) instead of being reinterpreted.
bool write_variant(MD_Message& msg, const MD_FieldMap& fmap, FieldID id, const MD_Variant& value,
                   bool update) {
    return with_value_type(fmap, id, [&](auto access) {
        typedef decltype(access) Access;
        std::vector<uint8_t> scratch;  // released after the call
        typename Access::type v;
        try {
            v = Access::read(value, scratch);
        } catch (const BadVariantCast&) {
            return false;
        }
        return update ? Access::update(msg, id, v) : Access::add(msg, id, v);
    });
}

}  // namespace

bool MD_Message::get(FieldID id, MD_Variant& value) const {
    return with_value_type(fmap, id, [&](auto access) {
        typedef decltype(access) Access;
        typename Access::type v{};  // a date-time starts as the zero date-time
        if (!Access::get(*this, id, v)) return false;
        Access::store(value, v);
        return true;
    });
}

bool MD_Message::add(FieldID id, const MD_Variant& value) {
    return write_variant(*this, fmap, id, value, false);
}

bool MD_Message::update(FieldID id, const MD_Variant& value) {
    return write_variant(*this, fmap, id, value, true);
}

bool MD_Message::getWND(FieldID whole_id, FieldID num_id, FieldID denom_id, double& result) const {
    int32_t whole = 0, num = 0, denom = 100;
    bool got_any = false;
    // A field that cannot be read as INT keeps its default.
    for (auto [id, target] : {std::pair<FieldID, int32_t*>{whole_id, &whole},
                              std::pair<FieldID, int32_t*>{num_id, &num},
                              std::pair<FieldID, int32_t*>{denom_id, &denom}}) {
        int32_t read;
        if (getInt(id, read)) {
            *target = read;
            got_any = true;
        }
    }
    if (!got_any) return false;
    result = static_cast<double>(num) / static_cast<double>(denom) + static_cast<double>(whole);
    return true;
}

void MD_Message::copyMsg(const MD_Message& src) {
    // Copying a message onto itself changes nothing; skipping it also keeps
    // views into this buffer from being written over themselves.
    if (&src == this) return;
    std::vector<FieldID> ids;
    src.getFieldIDs(std::back_inserter(ids));
    // Ids unknown to this message's dictionary, or of types without typed
    // operations, are skipped without a message; so are unreadable values.
    for (FieldID id : ids) {
        with_value_type(fmap, id, [&](auto access) {
            typedef decltype(access) Access;
            typename Access::type v{};
            if (!Access::get(src, id, v)) return false;
            if (!Access::add(*this, id, v)) Access::update(*this, id, v);
            return true;
        });
    }
}

// ---------------------------------------------------------------- iteration

MD_Message::const_iterator::const_iterator(const MD_Message* msg, std::vector<FieldID> ids)
    : m_msg(msg), m_ids(std::move(ids)), m_pos(0), m_result(0, MD_Variant()) {}

void MD_Message::const_iterator::load() {
    const FieldID id = getId();
    if (id == END_MARK) return;
    // Each read starts from the empty value, so an unreadable field is
    // visited with it rather than with the previous field's value.
    m_result.first = id;
    m_result.second = MD_Variant();
    m_msg->get(id, m_result.second);
}

MD_Message::const_iterator& MD_Message::const_iterator::operator++() {
    // The end mark is the last entry: stepping past it would leave the ids.
    if (getId() == END_MARK) return *this;
    ++m_pos;
    load();
    return *this;
}

MD_Message::const_iterator MD_Message::begin() const {
    std::vector<FieldID> ids;
    getFieldIDs(std::back_inserter(ids));
    ids.push_back(const_iterator::END_MARK);
    const_iterator it(this, std::move(ids));
    it.load();
    return it;
}

MD_Message::const_iterator MD_Message::end() const {
    return const_iterator(this, std::vector<FieldID>(1, const_iterator::END_MARK));
}

namespace {

// The three lines of the field report.
std::string fieldReport(FieldID id, DATATYPES::TypeID type, std::size_t size) {
    return "  Field id:   " + std::to_string(id) + "\n  Field type: " +
           std::to_string(static_cast<unsigned>(type)) + "\n  Field size: " +
           std::to_string(static_cast<uint32_t>(size)) + "\n";
}

// Writes whole lines to the standard error stream in one write and flushes
// them, so that lines written by several threads at once never mix.
void writeLines(const std::string& text) {
    std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cerr.flush();
}

}  // namespace

void MD_Message::printError(FieldID id, TypeID type, std::size_t size) {
    writeLines(fieldReport(id, type, size));
}

void MD_Message::reportBadField(FieldID id, TypeID type, std::size_t size) {
    std::atomic<unsigned>& reports = badFieldReports(protocol());
    unsigned seen = reports.load(std::memory_order_relaxed);
    do {
        if (seen > k_maxBadFieldReport) return;
    } while (!reports.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed));
    writeLines("Error: Bad Field on wire!  Skipping!\n" + fieldReport(id, type, size));
}

void printWalkRemainder(const MD_Message& msg) {
    std::ostringstream text;
    text << "Remainder of message after stripping fields:\n  " << msg << "\n";
    writeLines(text.str());
}

}  // namespace MD
