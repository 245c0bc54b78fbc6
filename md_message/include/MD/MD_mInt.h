// MD_mInt: the compact mInt encoding of a market-data message (protocol 6).
// Owns nothing beyond the base message (its pooled buffer and field index);
// adds no member. Layout: one header byte (6), then records back to back:
//   field id (2 bytes, little-endian) | value length L (1 byte) | L value bytes
// The field's type is not on the wire: it is the dictionary type of the id.
// Used by one thread at a time (the owner of the message); reads the
// dictionary without a lock and never changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "MD/MD_Message.h"

namespace MD {

class mInt : public MD_Message {
public:
    // Position of the first record in the buffer (after the header byte).
    static constexpr std::size_t DATA_START = 1;

    // Handle of one record: a pointer to its first byte. The conversions read
    // the value as the caller asks, without a type or bounds check: callers
    // check the record against the content first.
    class Field {
    public:
        static constexpr std::size_t header_length = 3;

        explicit Field(const uint8_t* ptr = nullptr) : m_ptr(ptr) {}

        const uint8_t* ptr() const { return m_ptr; }
        FieldID id() const { return static_cast<FieldID>(m_ptr[0] | (m_ptr[1] << 8)); }
        uint8_t length() const { return m_ptr[2]; }
        const uint8_t* value() const { return m_ptr + header_length; }
        const uint8_t* next() const { return m_ptr + header_length + length(); }

        operator char() const;
        operator int32_t() const;  // by L: 1 and 2 sign-extended, any other L as 4 bytes
        operator int64_t() const;
        operator float() const;
        operator double() const;
        operator MD_Message::String() const;  // the value without its last byte
        operator MD_Message::Buffer() const;  // the L value bytes
        operator MD_EpochNS() const;

        // The record at `record` as the validation walk and the bulk removal
        // see it; reads nothing at or beyond record + available. Inline: the
        // walk calls it for every record of every decoded message.
        // `Dictionary` is MD_FieldMap or its IdLookup.
        template <class Dictionary>
        static WalkInfo walk_info(const uint8_t* record, std::size_t available,
                                  const Dictionary& fmap) {
            // A header cut short by the end of the content reads its missing
            // bytes as 0; a whole header is read where it lies (no copy, so
            // that the walk keeps it in registers).
            WalkInfo info;
            std::size_t length = 0;
            if (available >= header_length) {
                const Field f(record);
                info.id = f.id();
                length = f.length();
            } else {
                const unsigned low = available > 0 ? record[0] : 0;
                const unsigned high = available > 1 ? record[1] : 0;
                info.id = static_cast<FieldID>(low | (high << 8));
            }
            const MD_FieldMap::const_iterator rec = fmap.findById(info.id);
            if (rec != fmap.end()) {
                info.rec = &*rec;
                info.type = rec->type;
            }
            info.report_size = length;
            info.length = header_length + length;
            info.truncated = available < info.length;
            return info;
        }

    private:
        const uint8_t* m_ptr;
    };

    // An empty message (the header byte alone) on the process-wide pools or
    // on the allocator's pools.
    mInt(bool opt);
    mInt(bool opt, const Allocator& allocator);
    // A message holding a copy of encoded bytes, indexed by the validation walk.
    mInt(const uint8_t* ptr, uint32_t size);
    mInt(const uint8_t* ptr, uint32_t size, const Allocator& allocator);
    // Copy: process-wide pools holding a copy of other's bytes and index.
    mInt(const mInt& other);
    // Move: takes over other's buffer and index; other becomes empty.
    mInt(mInt&& other);
    mInt& operator=(const mInt& other);
    ~mInt() override;

    MD_ENCODING_OVERRIDES(MINT)

private:
    void reset();
    // Inline, defined in MD_mInt.cpp (its only user): every getter calls it.
    inline const uint8_t* findRecord(FieldID id, TypeID type, std::size_t read_width) const;
    // The typed families, defined in MD_mInt.cpp for the nine value types.
    MD_TYPED_FAMILY_TEMPLATES
};

}  // namespace MD
