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
    if (view.size == 0)
        text.clear();
    else
        text.assign(view.ptr, view.size);
    return true;
}

namespace {

typedef MD_Message::String String;
typedef MD_Message::Buffer Buffer;
typedef FIELDS::FieldID FieldID;

// The most bytes a text or buffer value holds: its view's size is 16 bits.
// A longer one is refused rather than cut to its length's low bits.
constexpr size_t kMaxValueBytes = 65535;

// A view of `text`; false, `view` untouched, when it is too long for one.
bool view_of(const std::string& text, String& view) {
    if (text.size() > kMaxValueBytes) return false;
    view = String{text.data(), static_cast<uint16_t>(text.size())};
    return true;
}

}  // namespace

bool MD_Message::addString(FieldID id, const std::string& text) {
    String view{nullptr, 0};
    return view_of(text, view) && addString(id, view);
}

bool MD_Message::updateString(FieldID id, const std::string& text) {
    String view{nullptr, 0};
    return view_of(text, view) && updateString(id, view);
}

namespace {

// What a dynamic value's accessor holds, as the typed operations take it:
// numbers and time values as they are, a view of the text, and a private
// copy (in `scratch`) of the bytes. False for a text or bytes too long for
// a view.
template <class Held>
bool operand(const Held& held, std::vector<uint8_t>&, Held& out) {
    out = held;
    return true;
}
bool operand(const std::string& text, std::vector<uint8_t>&, String& out) {
    return view_of(text, out);
}
bool operand(const BufferHolder& held, std::vector<uint8_t>& scratch, Buffer& out) {
    const size_t size = held.data != nullptr ? held.size : 0;
    if (size > kMaxValueBytes) return false;
    scratch.assign(held.data, held.data + size);
    out = Buffer{scratch.data(), static_cast<uint16_t>(size)};
    return true;
}

// Hands a value read from a message to a dynamic value's setter `set`.
template <class T, class Set>
void keep(T value, Set set) {
    set(value);
}
template <class Set>
void keep(String value, Set set) {
    set(value.size == 0 ? "" : value.ptr, uint32_t{value.size});
}
template <class Set>
void keep(Buffer value, Set set) {
    set(value.ptr, uint32_t{value.size});
}

// How a dynamic value holds each value type. `read` takes the value out of
// a variant through its checked accessor (BadVariantCast for another kind;
// false for a value too long for the type); `store` puts one in.
template <class T>
struct ValueAccess;

#define QV_VALUE_ACCESS(Name, Type, Code, CName)                                              \
    template <>                                                                               \
    struct ValueAccess<Type> {                                                                \
        typedef Type type;                                                                    \
        static bool read(const MD_Variant& value, std::vector<uint8_t>& scratch, Type& out) { \
            return operand(value.Name(), scratch, out);                                       \
        }                                                                                     \
        static void store(MD_Variant& value, Type v) {                                        \
            keep(v, [&](auto... held) { value.Name(held...); });                              \
        }                                                                                     \
    };
MD_VALUE_TYPES(QV_VALUE_ACCESS)
#undef QV_VALUE_ACCESS

// Calls `f` with the ValueAccess of the id's dictionary type; false for an
// id the dictionary does not know and for types without typed operations.
template <class F>
bool with_value_type(const MD_FieldMap& fmap, FieldID id, F&& f) {
    MD_FieldMap::const_iterator rec = fmap.findById(id);
    if (rec == fmap.end()) return false;
    switch (rec->type) {
#define QV_VALUE_TYPE_CASE(Name, Type, Code, CName) \
    case DATATYPES::Code:                           \
        return f(ValueAccess<Type>());
        MD_VALUE_TYPES(QV_VALUE_TYPE_CASE)
#undef QV_VALUE_TYPE_CASE
        default:
            return false;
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
        typename Access::type v{};
        try {
            if (!Access::read(value, scratch, v)) return false;
        } catch (const BadVariantCast&) {
            return false;
        }
        return update ? msg.update(id, v) : msg.add(id, v);
    });
}

}  // namespace

bool MD_Message::get(FieldID id, MD_Variant& value) const {
    return with_value_type(fmap, id, [&](auto access) {
        typedef decltype(access) Access;
        typename Access::type v{};  // a date-time starts as the zero date-time
        if (!get(id, v)) return false;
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
            if (!src.get(id, v)) return false;
            if (!add(id, v)) update(id, v);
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
    return "  Field id:   " + std::to_string(id) +
           "\n  Field type: " + std::to_string(static_cast<unsigned>(type)) +
           "\n  Field size: " + std::to_string(static_cast<uint32_t>(size)) + "\n";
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
