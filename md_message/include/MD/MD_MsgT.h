// MD_MsgT: the self-describing message encoding (protocol 72). The buffer
// starts with the magic "HXQ1"; every field carries an 8-byte header (id,
// type code, value length, big-endian) and its value. Integers and floats are
// big-endian, the two 8-byte time values little-endian. The dictionary only
// checks ids and types; field boundaries never need it.
//
// A message is used by one thread at a time; it shares only the pools and
// the dictionary (read without a lock) with other messages. The code here
// touches nothing but its own buffer and field index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "MD/MD_Message.h"
#include "MD/MD_MsgIterator.h"

namespace MD {

class MsgT : public MD_Message {
public:
    static constexpr std::size_t DATA_START = 4;
    static constexpr uint8_t MAGIC[4] = {0x48, 0x58, 0x51, 0x31};  // "HXQ1"

    // Cursor over one field: id (2), type (2, code in the second byte),
    // value length L (4), then L value bytes. The conversions read the value
    // without checking the type or the bounds; the getters check both. A
    // cursor has no end: it reads as much as the field's header claims, so
    // it is only for the start of a field inside a validated message.
    class Field {
    public:
        typedef DATATYPES::TypeID TypeID;
        typedef FIELDS::FieldID FieldID;

        static constexpr std::size_t HEADER_LENGTH = 8;

        Field(char* p) : m_ptr(p) {}
        explicit Field(const uint8_t* p)
            : m_ptr(reinterpret_cast<char*>(const_cast<uint8_t*>(p))) {}

        FieldID id() const {
            const auto* b = reinterpret_cast<const unsigned char*>(m_ptr);
            return static_cast<FieldID>((b[0] << 8) | b[1]);
        }
        TypeID type() const { return static_cast<TypeID>(m_ptr[3]); }
        uint32_t size() const {
            const auto* b = reinterpret_cast<const unsigned char*>(m_ptr + 4);
            return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
        }
        static std::size_t header_length() { return HEADER_LENGTH; }

        char* ptr() const { return m_ptr; }
        char* id_ptr() const { return m_ptr; }
        char* type_ptr() const { return m_ptr + 3; }
        char* size_ptr() const { return m_ptr + 4; }
        char* data_ptr() const { return m_ptr + HEADER_LENGTH; }
        char* next_ptr() const { return data_ptr() + size(); }
        void next() { m_ptr = next_ptr(); }

        // A cursor is valid when it points somewhere; two cursors are equal
        // when they point at the same byte.
        bool isValid() const { return m_ptr != nullptr; }
        bool operator==(const Field& other) const { return m_ptr == other.m_ptr; }

        operator char() const { return m_ptr[HEADER_LENGTH]; }
        operator int32_t() const;
        operator int64_t() const;
        operator float() const;
        operator double() const;
        operator MD_EpochNS() const;
        // A length of 0 (no room for the zero byte) reads as the empty text.
        operator MD_Message::String() const;
        operator MD_Message::Buffer() const;

        // The 8-byte header of the record at `record` as the walk, the
        // getters and the updaters see it, without a dictionary lookup
        // (`rec` stays null); reads nothing at or beyond record + available:
        // a header cut short reads as zero bytes.
        static WalkInfo header_info(const uint8_t* record, std::size_t available) {
            // A whole header is read where it lies, into registers; only a
            // header cut short is copied first.
            FieldID id;
            TypeID type;
            uint32_t size;
            if (available >= HEADER_LENGTH) {
                read_header(record, id, type, size);
            } else {
                uint8_t header[HEADER_LENGTH] = {};
                for (std::size_t i = 0; i < available; ++i) header[i] = record[i];
                read_header(header, id, type, size);
            }
            WalkInfo info;
            info.id = id;
            info.type = type;
            info.report_size = size;
            info.length = HEADER_LENGTH + std::size_t{size};
            info.truncated = available < info.length;
            return info;
        }

        // What the validation walk needs of the record at `record`: its
        // header and the id's dictionary record. Inline: the walk calls it
        // for every record of every decoded message.
        // `Dictionary` is MD_FieldMap or its IdLookup.
        template <class Dictionary>
        static WalkInfo walk_info(const uint8_t* record, std::size_t available,
                                  const Dictionary& fmap) {
            WalkInfo info = header_info(record, available);
            const MD_FieldMap::const_iterator rec = fmap.findById(info.id);
            if (rec != fmap.end()) info.rec = &*rec;
            return info;
        }

    private:
        // The id, type and value length of the 8 header bytes at `h`.
        static void read_header(const uint8_t* h, FieldID& id, TypeID& type, uint32_t& size) {
            const Field f(h);
            id = f.id();
            type = f.type();
            size = f.size();
        }

        char* m_ptr;
    };

    typedef MD_MsgIterator<MsgT> iterator;

    MsgT(bool opt);
    MsgT(bool opt, const Allocator& allocator);
    MsgT(const MsgT& src);
    MsgT(MsgT&& src);
    MsgT(const uint8_t* ptr, uint32_t size);
    MsgT(const uint8_t* ptr, uint32_t size, const Allocator& allocator);
    ~MsgT() override;

    MsgT& operator=(const MsgT& src);

    MD_ENCODING_OVERRIDES(MSGT)

    // Iteration over the field cursors in buffer order, from DATA_START.
    iterator begin() const;
    iterator end() const;

    // The typed families, instantiated for the nine value types.
    MD_TYPED_FAMILY_TEMPLATES

private:
    // Size 4 with the magic written; capacity 1024 when it had 3 bytes or fewer.
    void makeEmpty();
};

}  // namespace MD
