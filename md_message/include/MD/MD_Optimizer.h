// MD_Optimizer: the field index of one message, mapping a field id (through
// the dictionary's compact number) to the offset of its record in the
// message's buffer; 0 means not indexed. Used by one thread at a time (the
// owner of the message); reads the dictionary without locking and never
// changes it. Its layout is shared by both libraries and must not change.
#pragma once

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
    bool set(FIELDS::FieldID id, std::size_t offset);
    // The same as set(id, type, offset) for a caller that has already found
    // the id's record in dictionary(): the validation walk, which needs the
    // record's type anyway, looks each id up once rather than twice.
    bool set(const FIELDS::field_rec& rec, DATATYPES::TypeID type, std::size_t offset) {
        if (rec.type != type) return false;
        return store(rec.compact, offset);
    }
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
    void rebind();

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

// Hook the pools call on an index drawn from a free list.
inline void prepareDrawn(Optimizer& index) { index.rebind(); }

}  // namespace MD
