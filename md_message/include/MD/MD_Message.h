// MD_Message: the abstract market-data message. A set of fields keyed by
// 16-bit field ids, typed by the process's field dictionary, held in one
// encoded byte buffer (MsgData) with a field index (Optimizer), both drawn
// from pools. The encodings mInt, IterMap and MsgT derive from it.
//
// A message has no lock: one thread at a time uses it. Different messages
// share only the pools (locked inside) and the dictionary (read unlocked).
//
// The layout of this class (virtual slot order, then fmap, m_data,
// m_pOffsets) is shared by libquorvet and the toolkit library: the toolkit
// moves a received message's two handles into a libquorvet message. Do not
// reorder the virtual operations or the members.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MD/MD_DateTime.h"
#include "MD/MD_EpochNS.h"
#include "MD/MD_FieldMap.h"
#include "MD/MD_Protocols.h"
#include "MD/MD_ReusableContainer.h"
#include "MD/MD_Types.h"
#include "MD/MD_Variant.h"
#include "MD/detail/MD_ValueTypes.h"

namespace MD {

// What the validation walk and the bulk removal need to know of the record
// at one position. Each encoding's field handle supplies it through
//   static WalkInfo Field::walk_info(const uint8_t* record, size_t available,
//                                    const MD_FieldMap& fmap);
// where `available` is the number of content bytes from the record's start
// to the end of the content. The handle must read nothing at or beyond
// record + available: bytes of a header that is cut short read as zero.
struct WalkInfo {
    FIELDS::FieldID id = 0;
    DATATYPES::TypeID type = 0;   // the type the walk indexes the record with
    std::size_t report_size = 0;  // the size the bad-field report shows
    std::size_t length = 0;       // bytes the record occupies, header included
    bool truncated = false;       // header or value runs past the content
    // The dictionary's record of `id` (null when it holds none), found with
    // the `fmap` passed in; the walk hands it to the index so that each
    // record costs one dictionary lookup.
    const FIELDS::field_rec* rec = nullptr;
};

// A record of a message and its offset in the buffer, as the bulk removal
// takes them: `field` is the encoding's field handle of the record. Ordered
// by offset through operator>, so that sorting with std::greater puts the
// record nearest the end first.
template <class Field>
struct FieldOffsetPair {
    Field field;
    std::size_t offset;

    bool operator>(const FieldOffsetPair& other) const { return offset > other.offset; }
};

class MD_Message {
public:
    typedef FIELDS::FieldID FieldID;
    typedef DATATYPES::TypeID TypeID;
    typedef MessageAllocator Allocator;

    // Non-owning views into a message's buffer, valid until the message is
    // changed or destroyed; at most 65535 bytes.
    struct String {
        const char* ptr;
        uint16_t size;
    };
    struct Buffer {
        const uint8_t* ptr;
        uint16_t size;
    };

    class const_iterator;

    // Names no pool: the process-wide pools. Defined in libquorvet alone.
    static const Allocator DEFAULT_ALLOCATOR;

    // ---- virtual operations, in their binary slot order ----
    virtual ~MD_Message();  // slots 0, 1

    virtual PROTOCOLS::MsgProtocol protocol() const = 0;                               // 2
    virtual const uint8_t* getDataPtr(FieldID id, TypeID& type, int& size) const = 0;  // 3
    virtual std::unique_ptr<MD_Message> create() const = 0;                            // 4
    virtual std::unique_ptr<MD_Message> clone() const = 0;                             // 5
    virtual std::unique_ptr<MD_Message> move() = 0;                                    // 6

    // 7-15 the getters, 16-24 the adders, 25-33 the updaters, each family
    // in the order of the value-type list (MD/detail/MD_ValueTypes.h).
    MD_TYPED_OPERATIONS_PURE

    virtual bool erase(FieldID id) = 0;                                                       // 34
    virtual bool erase(const std::set<FieldID>& ids) = 0;                                     // 35
    virtual bool erase(const std::vector<FieldID>& ids) = 0;                                  // 36
    virtual void clear() = 0;                                                                 // 37
    virtual bool empty() const = 0;                                                           // 38
    virtual bool exists(FieldID id) const = 0;                                                // 39
    virtual const uint8_t* getBinary() const = 0;                                             // 40
    virtual bool setBinary(const uint8_t* bytes, uint32_t size) = 0;                          // 41
    virtual uint32_t getSize() const = 0;                                                     // 42
    virtual void getFieldIDs(std::back_insert_iterator<std::vector<FieldID>> out) const = 0;  // 43

    // ---- operations shared by every encoding ----
    std::size_t fieldCount() const { return m_pOffsets->get_field_count(); }

    // Exchanges buffers and indexes (objects and pool references); both
    // messages must be of the same encoding.
    void swap(MD_Message& other);

    bool getString(FieldID id, std::string& text) const;
    // A text over 65535 bytes is refused (false, nothing written).
    bool addString(FieldID id, const std::string& text);
    bool updateString(FieldID id, const std::string& text);

    // Overloaded names of the typed operations.
    MD_VALUE_TYPES(MD_DETAIL_OVERLOADS)

    // Through a dynamic value, chosen by the id's dictionary type; a text
    // or buffer over 65535 bytes is refused (false, nothing written).
    bool get(FieldID id, MD_Variant& value) const;
    bool add(FieldID id, const MD_Variant& value);
    bool update(FieldID id, const MD_Variant& value);

    // A price from three INT fields: numerator / denominator + whole.
    bool getWND(FieldID whole_id, FieldID num_id, FieldID denom_id, double& result) const;

    // Copies the value-typed fields of `src` into this message.
    void copyMsg(const MD_Message& src);

    // The three-line field report on the standard error stream.
    static void printError(FieldID id, TypeID type, std::size_t size);

    const_iterator begin() const;
    const_iterator end() const;

    // Factories choosing the encoding by the first byte / protocol number.
    static std::unique_ptr<MD_Message> createFromBytes(const uint8_t* buffer, uint32_t size,
                                                       const Allocator& allocator);
    static std::unique_ptr<MD_Message> createFromBytes(const uint8_t* buffer, uint32_t size);
    static std::unique_ptr<MD_Message> createFromPB(uint8_t protocol);
    static std::unique_ptr<MD_Message> createPreferred(bool check_initial_only);

    MD_Message(const MD_Message&) = delete;
    MD_Message& operator=(const MD_Message&) = delete;

protected:
    // A String or Buffer view that points into this message's own buffer
    // would dangle once the content grows (realloc) or moves (an update that
    // changes a length): such a value is written from a private copy. Other
    // values pass straight through.
    template <class T, class Op>
    bool withDetached(T value, Op op) {
        return op(value);
    }
    template <class Op>
    bool withDetached(String value, Op op) {
        if (!insideBuffer(value.ptr)) return op(value);
        const std::string copy(value.ptr, value.size);
        return op(String{copy.data(), value.size});
    }
    template <class Op>
    bool withDetached(Buffer value, Op op) {
        if (!insideBuffer(value.ptr)) return op(value);
        const std::string copy(reinterpret_cast<const char*>(value.ptr), value.size);
        return op(Buffer{reinterpret_cast<const uint8_t*>(copy.data()), value.size});
    }
    bool insideBuffer(const void* p) const {
        const auto first = reinterpret_cast<std::uintptr_t>(m_data->data());
        const auto q = reinterpret_cast<std::uintptr_t>(p);
        return first != 0 && q >= first && q < first + m_data->capacity();
    }

    // Binds the dictionary and draws a buffer and an index from the
    // process-wide pools, or from the allocator's (null member: process-wide).
    MD_Message();
    explicit MD_Message(const Allocator& allocator);

    // The validation walk from `start` to the end of the content: indexes
    // every record the dictionary accepts and cuts out every other one, with
    // the bad-field report. Never reads beyond the content.
    template <class Field>
    void optimize(std::size_t start);

    // Removes the fields whose ids lie in [first, last); true when all
    // `num_fields` listed ids were present.
    template <class Field, class Iterator>
    bool bulkErase(Iterator first, Iterator last, std::size_t num_fields);

    // The encodings' erase of one id and of a list of ids: false when the
    // content ends at `data_start` (no record) or, for one id, when it is not
    // indexed; the record goes (to the end of the content when it claims
    // more) and the walk re-indexes the records that moved.
    template <class Field>
    bool eraseRecord(FieldID id, std::size_t data_start);
    template <class Field, class Container>
    bool eraseRecords(const Container& ids, std::size_t data_start);

    // The walk's process-wide report counters, one per encoding (mInt,
    // IterMap, MsgT); defined in libquorvet alone, so both libraries count
    // together. Atomic: decoding threads report at the same time.
    static std::atomic<unsigned> s_badFieldReports[3];
    // The last counter value that still reports: 101 reports per encoding.
    static constexpr unsigned k_maxBadFieldReport = 100;
    static std::atomic<unsigned>& badFieldReports(PROTOCOLS::MsgProtocol protocol) {
        switch (protocol) {
            case PROTOCOLS::MINT:
                return s_badFieldReports[0];
            case PROTOCOLS::ITERMAP:
                return s_badFieldReports[1];
            default:
                return s_badFieldReports[2];
        }
    }

    MD_FieldMap& fmap;
    ReusableContainerWrapper<MsgData> m_data;
    ReusableContainerWrapper<Optimizer> m_pOffsets;

private:
    // Takes the report's three numbers rather than the WalkInfo, whose
    // address would make the walk keep it in memory for every record. Claims
    // a count of the encoding's counter first, so that threads reporting at
    // once write exactly the allowed number of reports, each in one write.
    void reportBadField(FieldID id, TypeID type, std::size_t size);
};

// An encoding's declarations of every virtual operation above (slots 2 to
// 43, the typed ones from the value-type list), with the protocol number it
// returns; MD_Message's string operations stay visible beside the typed ones.
#define MD_ENCODING_OVERRIDES(Protocol)                                              \
    PROTOCOLS::MsgProtocol protocol() const override { return PROTOCOLS::Protocol; } \
    const uint8_t* getDataPtr(FieldID id, TypeID& type, int& size) const override;   \
    std::unique_ptr<MD_Message> create() const override;                             \
    std::unique_ptr<MD_Message> clone() const override;                              \
    std::unique_ptr<MD_Message> move() override;                                     \
                                                                                     \
    using MD_Message::addString;                                                     \
    using MD_Message::getString;                                                     \
    using MD_Message::updateString;                                                  \
                                                                                     \
    MD_TYPED_OPERATIONS_OVERRIDE                                                     \
                                                                                     \
    bool erase(FieldID id) override;                                                 \
    bool erase(const std::set<FieldID>& ids) override;                               \
    bool erase(const std::vector<FieldID>& ids) override;                            \
    void clear() override;                                                           \
    bool empty() const override;                                                     \
    bool exists(FieldID id) const override;                                          \
    const uint8_t* getBinary() const override;                                       \
    bool setBinary(const uint8_t* bytes, uint32_t size) override;                    \
    uint32_t getSize() const override;                                               \
    void getFieldIDs(std::back_insert_iterator<std::vector<FieldID>> out) const override;

// Iteration over the fields in buffer order, with each value read through a
// dynamic value (the empty value when it cannot be read).
class MD_Message::const_iterator {
public:
    typedef std::pair<FieldID, MD_Variant> value_type;

    static constexpr FieldID END_MARK = 65535;

    const value_type& operator*() const { return m_result; }
    const value_type* operator->() const { return &m_result; }
    const_iterator& operator++();
    bool operator==(const const_iterator& other) const { return getId() == other.getId(); }
    bool operator!=(const const_iterator& other) const { return !(*this == other); }
    FieldID getId() const { return m_ids[m_pos]; }

private:
    friend class MD_Message;
    const_iterator(const MD_Message* msg, std::vector<FieldID> ids);
    void load();

    const MD_Message* m_msg;
    std::vector<FieldID> m_ids;
    uint32_t m_pos;
    value_type m_result;
};

// Selects the price style of the printer: `os << PriceOutput(msg)`, or
// `os << PriceOutput{&msg}`. Holds the message's address, not a copy.
struct PriceOutput {
    PriceOutput(const MD_Message& msg) : m_msg(&msg) {}
    PriceOutput(const MD_Message* msg) : m_msg(msg) {}

    const MD_Message* m_msg;
};

// Renders a message as text, one line per field. Made on the stack for one
// printout; reads the message and the dictionary without locks.
class MD_MsgPrinter {
public:
    typedef MD_Message::FieldID FieldID;
    enum print_style_t { NORMAL = 0, PRICE = 1 };

    MD_MsgPrinter(const MD_Message& msg, print_style_t style, bool resolve)
        : m_msg(msg), m_style(style), m_resolve_fids_to_field_names(resolve) {}

    void print(std::ostream& os) const;
    void printFieldNormal(FieldID id, const MD_Variant& value, std::ostream& os) const;
    // Throws std::domain_error for an id the dictionary does not know.
    void printFieldPrice(FieldID id, const MD_Variant& value, std::ostream& os) const;
    void print_field_label(FieldID id, std::ostream& os) const;

private:
    const MD_Message& m_msg;
    print_style_t m_style;
    bool m_resolve_fids_to_field_names;
};

std::ostream& operator<<(std::ostream& os, const MD_MsgPrinter& printer);

// The printer: normal style with field names, and the price style.
std::ostream& operator<<(std::ostream& os, const MD_Message& msg);
std::ostream& operator<<(std::ostream& os, const PriceOutput& out);

// The walk's closing report: "Remainder of message after stripping fields:",
// then two blanks and the message in the printer's normal style.
void printWalkRemainder(const MD_Message& msg);

// ---------------------------------------------------------------------------
// Template definitions shared by the encodings.

template <class Field>
void MD_Message::optimize(std::size_t start) {
    MsgData& data = *m_data;
    Optimizer& index = *m_pOffsets;
    // The index is bound to the message's dictionary unless the dictionary
    // was replaced in between; only then does it look the id up itself.
    const bool same_dictionary = index.dictionary() == &fmap;
    std::size_t pos = start;
    std::size_t size = data.size();
    const uint8_t* base = data.data();
    bool cut = false;
    while (pos < size) {
        // The records the index takes as they come, in one tight run; the
        // steps below see only the record that ended it.
        if (same_dictionary) {
            pos = index.index_run<Field>(base, pos, size);
            if (pos >= size) break;
        }
        const WalkInfo info = Field::walk_info(base + pos, size - pos, fmap);
        if (!info.truncated) {
            const bool indexed = same_dictionary
                                     ? info.rec != nullptr && index.set(*info.rec, info.type, pos)
                                     : index.set(info.id, info.type, pos);
            if (indexed) {
                pos += info.length;
                continue;
            }
        }
        // A record the dictionary refuses, or one cut short by the end of the
        // content: report it while the counter allows, then cut it out.
        reportBadField(info.id, info.type, info.report_size);
        data.erase(pos, info.truncated ? size - pos : info.length);
        size = data.size();
        base = data.data();
        cut = true;
    }
    // Written after the walk so the remainder shows the cut message.
    if (cut && badFieldReports(protocol()).load(std::memory_order_relaxed) <= k_maxBadFieldReport) {
        printWalkRemainder(*this);
    }
}

template <class Field, class Iterator>
bool MD_Message::bulkErase(Iterator first, Iterator last, std::size_t num_fields) {
    if (first == last || num_fields == 0) return true;
    if (empty()) return false;

    MsgData& data = *m_data;
    Optimizer& index = *m_pOffsets;
    struct Pair {
        FieldID id;
        std::size_t offset;
        std::size_t end;  // one past the record's last byte, within the content
    };
    std::vector<Pair> pairs;
    for (Iterator it = first; it != last; ++it) {
        const std::size_t offset = index.get(*it);
        if (offset == 0 || offset >= data.size()) continue;
        const WalkInfo info = Field::walk_info(data.data() + offset, data.size() - offset, fmap);
        const std::size_t end = info.truncated ? data.size() : offset + info.length;
        pairs.push_back(Pair{*it, offset, end});
    }
    const bool all_present = pairs.size() == num_fields;
    if (pairs.empty()) return all_present;

    std::sort(pairs.begin(), pairs.end(),
              [](const Pair& a, const Pair& b) { return a.offset > b.offset; });

    std::size_t lowest_removed = pairs.front().offset;
    std::size_t i = 0;
    while (i < pairs.size()) {
        std::size_t group_low = pairs[i].offset;
        std::size_t group_high_end = pairs[i].end;
        index.erase(pairs[i].id);
        std::size_t j = i + 1;
        while (j < pairs.size() && (pairs[j].id == pairs[j - 1].id || pairs[j].end == group_low)) {
            index.erase(pairs[j].id);
            group_low = std::min(group_low, pairs[j].offset);
            ++j;
        }
        if (group_high_end > data.size()) group_high_end = data.size();
        if (group_low < group_high_end) data.erase(group_low, group_high_end - group_low);
        lowest_removed = std::min(lowest_removed, group_low);
        i = j;
    }
    optimize<Field>(lowest_removed);
    return all_present;
}

template <class Field>
bool MD_Message::eraseRecord(FieldID id, std::size_t data_start) {
    MsgData& data = *m_data;
    if (data.size() <= data_start) return false;
    const std::size_t offset = m_pOffsets->get(id);
    if (offset == 0 || offset >= data.size()) return false;
    const WalkInfo info = Field::walk_info(data.data() + offset, data.size() - offset, fmap);
    // MsgData::erase stops at the end of the content.
    data.erase(offset, info.length);
    m_pOffsets->erase(id);
    optimize<Field>(offset);
    return true;
}

template <class Field, class Container>
bool MD_Message::eraseRecords(const Container& ids, std::size_t data_start) {
    if (m_data->size() <= data_start) return false;
    return bulkErase<Field>(ids.begin(), ids.end(), ids.size());
}

}  // namespace MD
