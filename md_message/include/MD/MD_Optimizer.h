// MD_Optimizer: the field index of one message, mapping a field id (through
// the dictionary's compact number) to the offset of its record in the
// message's buffer; 0 means not indexed. Used by one thread at a time (the
// owner of the message); reads the dictionary without locking and never
// changes it. Its layout is shared by both libraries and must not change.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "MD/MD_FieldMap.h"
#include "MD/MD_Types.h"

namespace MD {

class Optimizer {
public:
    // Bound to the current dictionary, one zero slot per compact number.
    Optimizer();

    // Offset of the id's record; 0 when not indexed or unknown to the dictionary.
    // Inline: every typed read of a message starts here.
    std::size_t get(FIELDS::FieldID id) const {
        const FIELDS::field_rec* unused;
        return get(id, unused);
    }
    // get(id), also giving the id's record in dictionary() when it is indexed
    // (null otherwise), so that a reader need not look the id up again.
    std::size_t get(FIELDS::FieldID id, const FIELDS::field_rec*& found) const {
        found = nullptr;
        const MD_FieldMap::const_iterator rec = fmap->findById(id);
        if (rec == fmap->end() || rec->compact >= m_vOffsets.size()) return 0;
        const std::size_t offset = m_vOffsets[rec->compact];
        if (offset != 0) found = &*rec;
        return offset;
    }
    // Records `offset` for the id; false when the id is not in the dictionary
    // or its dictionary type is not `type`.
    bool set(FIELDS::FieldID id, DATATYPES::TypeID type, std::size_t offset) {
        const MD_FieldMap::const_iterator rec = fmap->findById(id);
        if (rec == fmap->end() || rec->type != type) return false;
        return store(rec->compact, offset);
    }
    // An adder's set: one dictionary lookup for the presence test and the
    // record. kPresent (nothing changed) when the id is indexed already,
    // kRefused when set() would refuse it, else kStored.
    enum Claim { kStored, kPresent, kRefused };
    Claim claim(FIELDS::FieldID id, DATATYPES::TypeID type, std::size_t offset) {
        const MD_FieldMap::const_iterator rec = fmap->findById(id);
        if (rec == fmap->end()) return kRefused;
        if (rec->compact < m_vOffsets.size() && m_vOffsets[rec->compact] != 0) return kPresent;
        if (rec->type != type) return kRefused;
        store(rec->compact, offset);
        return kStored;
    }
    // The adders' common case of claim(), with no call inside, so that an
    // adder's common path needs no stack frame: stores and returns true when
    // claim() would store without growing the slots or tidying the list (the
    // id is known with `type`, its slot exists and is 0, the list holds no
    // erased number and has room); otherwise changes nothing and returns
    // false, and claim() decides.
    bool claim_new(FIELDS::FieldID id, DATATYPES::TypeID type, std::size_t offset) {
        const MD_FieldMap::const_iterator rec = fmap->findById(id);
        if (rec == fmap->end() || rec->type != type) return false;
        const FIELDS::CompactID compact = rec->compact;
        if (compact >= m_vOffsets.size() || m_vOffsets[compact] != 0) return false;
        uint16_t* const listed_end = m_seen.data() + m_seen.size();
        if (m_seen.size() != m_field_count || listed_end == m_seen.data() + m_seen.capacity())
            return false;
        m_seen.push_back(compact);
        ++m_field_count;
        m_vOffsets[compact] = offset;
        return true;
    }
    bool set(FIELDS::FieldID id, std::size_t offset);
    // The same as set(id, type, offset) for a caller that has already found
    // the id's record in dictionary(): the validation walk, which needs the
    // record's type anyway, looks each id up once rather than twice.
    bool set(const FIELDS::field_rec& rec, DATATYPES::TypeID type, std::size_t offset) {
        if (rec.type != type) return false;
        return store(rec.compact, offset);
    }
    // The validation walk's indexing of consecutive records from `pos`, with
    // `size` content bytes at `base`: the same as one set(rec, type, offset)
    // per record (Field::walk_info, MD_Message.h), for as long as the records
    // are whole and known to dictionary() with the walked type and their
    // slots exist. Returns the position of the first record it did not
    // index, or `size`. The slots, the list and the count stay in locals for
    // the run, so each record costs a few instructions.
    template <class Field>
    std::size_t index_run(const uint8_t* base, std::size_t pos, std::size_t size);

    // The dictionary this index is bound to.
    const MD_FieldMap* dictionary() const { return fmap; }
    // Zeroes the id's slot; its number stays listed until a slot is set again.
    void erase(FIELDS::FieldID id);
    // Resets only the slots set since the last clear.
    void clear();
    std::size_t get_field_count() const { return m_field_count; }
    // Takes over the source's entries; both must serve the same dictionary.
    Optimizer& operator=(const Optimizer& source);

    // A pooled index outlives the dictionary it was built for when the
    // dictionary is destroyed and created again: when the current dictionary
    // is another one, forget every entry and bind to it.
    // Inline: every index drawn from a pool is checked.
    void rebind() {
        if (MD_FieldMap::instance() != fmap) bind_current();
    }

private:
    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
    // The id's slot number; kNoSlot when the dictionary does not know the id
    // or the slot lies beyond this index's slots.
    std::size_t slot_of(FIELDS::FieldID id) const;
    bool store(FIELDS::CompactID compact, std::size_t offset) {
        if (compact >= m_vOffsets.size()) grow(compact);
        std::size_t& slot = m_vOffsets[compact];
        if (slot == 0) {
            // An erased slot stays listed until a slot is set again, so that
            // a message updated forever does not grow its list forever.
            if (m_seen.size() != m_field_count) drop_erased();
            m_seen.push_back(compact);
            ++m_field_count;
        }
        slot = offset;
        return true;
    }
    // rebind() to a dictionary other than fmap.
    void bind_current();
    // Removes the listed numbers whose slots were erased, keeping the order
    // of the others.
    void drop_erased();
    // Room for slot `compact` (a dictionary that gave out more numbers since
    // this index was sized).
    void grow(FIELDS::CompactID compact);

    MD_FieldMap* fmap;
    std::vector<std::size_t> m_vOffsets;
    std::vector<uint16_t> m_seen;
    std::size_t m_field_count;
};

template <class Field>
std::size_t Optimizer::index_run(const uint8_t* base, std::size_t pos, std::size_t size) {
    // As store(), erased numbers would leave the list before a new one is
    // added: a list holding any (after a removal) is left to set().
    if (pos >= size || m_seen.size() != m_field_count) return pos;
    const MD_FieldMap::IdLookup dict = fmap->id_lookup();
    std::size_t* const slots = m_vOffsets.data();
    const std::size_t slot_count = m_vOffsets.size();
    // Room in the list for every number the run can add: at most one per
    // slot not yet set, and one per record (two bytes at least) ahead.
    const std::size_t listed = m_seen.size();
    m_seen.resize(listed + std::min(slot_count - listed, (size - pos) / 2 + 1));
    uint16_t* const first_new = m_seen.data() + listed;
    uint16_t* next_new = first_new;
    while (pos < size) {
        const auto info = Field::walk_info(base + pos, size - pos, dict);
        if (info.truncated || info.rec == nullptr || info.rec->type != info.type) break;
        const FIELDS::CompactID compact = info.rec->compact;
        if (compact >= slot_count) break;
        std::size_t& slot = slots[compact];
        if (slot == 0) *next_new++ = compact;
        slot = pos;
        pos += info.length;
    }
    const std::size_t added = static_cast<std::size_t>(next_new - first_new);
    m_seen.resize(listed + added);
    m_field_count += added;
    return pos;
}

// Hook the pools call on an index drawn from a free list.
inline void prepareDrawn(Optimizer& index) { index.rebind(); }

}  // namespace MD
