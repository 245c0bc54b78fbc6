// MD_IterMap: the compact message encoding (protocol 1). After the protocol
// byte the fields follow back to back: a 16-bit id, a length prefix only for
// STRING (16 bits) and BUFFER (32 bits), then the value; all little-endian.
// The wire carries no type: every read, walk and check takes the field's type
// from the process's dictionary, so sender and receiver must share it.
//
// A message is used by one thread at a time; it shares only the pools and
// the dictionary (read without a lock) with other messages. The code here
// touches nothing but its own buffer and field index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <vector>

#include "MD/MD_Message.h"
#include "MD/MD_MsgIterator.h"

namespace MD {

class IterMap : public MD_Message {
public:
    // Offset of the first field, and the size of an empty message.
    static constexpr uint32_t DATA_START = 1;

    // Cursor over one field. Made with the end of the content, it reads
    // nothing at or beyond it: header bytes past the end read as zero, and a
    // value cut short by the end reads only the bytes that are there (the
    // missing ones as zero). The conversions do not check the type; the
    // message's getters check the type and that the field is whole.
    class Field {
    public:
        typedef DATATYPES::TypeID TypeID;
        typedef FIELDS::FieldID FieldID;

        // Width of the length prefix per type code: STRING 2, BUFFER 4.
        static constexpr uint8_t size_lens[256] = {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 4};

        // Cursor at p, typed by the library's dictionary. It has no end: it
        // reads as much as the field claims, so it is only for the start of
        // a whole field inside a validated message (one the getters read).
        // Received bytes take the constructor with the end.
        Field(char* p) : m_ptr(p), m_end(nullptr), m_fmap(MD_FieldMap::instance()) {}
        // Cursor at p over content ending at `end`, typed by `fmap`.
        Field(const char* p, const char* end, const MD_FieldMap& fmap)
            : m_ptr(p), m_end(end), m_fmap(&fmap) {}
        Field(const uint8_t* p, const uint8_t* end, const MD_FieldMap& fmap)
            : Field(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end), fmap) {}

        FieldID id() const;
        // The dictionary's type for the id; RAW for an id it does not hold.
        TypeID type() const;
        // The value length: L for STRING and BUFFER, the fixed size otherwise.
        uint32_t size() const;
        uint32_t size_len() const { return size_lens[type()]; }
        uint32_t header_length() const { return 2 + size_len(); }

        const char* ptr() const { return m_ptr; }
        const char* id_ptr() const { return m_ptr; }
        const char* size_ptr() const { return m_ptr + 2; }
        const char* data_ptr() const { return m_ptr + header_length(); }
        // The first byte after the field, or the end of the content when the
        // field claims more bytes than remain.
        const char* next_ptr() const;
        void next() { m_ptr = next_ptr(); }

        // Bytes from the cursor to the end of the content; without an end,
        // as many as a size can count.
        std::size_t available() const {
            if (m_end == nullptr) return static_cast<std::size_t>(-1);
            return m_ptr < m_end ? static_cast<std::size_t>(m_end - m_ptr) : 0;
        }
        // The header and the whole value lie within the content.
        bool isValid() const;
        // Cursors at the same byte.
        bool operator==(const Field& other) const { return m_ptr == other.m_ptr; }
        bool operator!=(const Field& other) const { return m_ptr != other.m_ptr; }

        operator char() const;
        operator int32_t() const;
        operator int64_t() const;
        operator float() const;
        operator double() const;
        operator MD_EpochNS() const;
        // The text without its zero byte; a stored length of 0 is the empty text.
        operator MD_Message::String() const;
        operator MD_Message::Buffer() const;

        // What the dictionary type decides about the field at p (with
        // `avail` content bytes from p on), found with one dictionary lookup:
        // the operations on a field need several of these at once. Header
        // bytes at or beyond the end read as zero.
        struct Shape {
            FieldID id;
            TypeID type;                   // RAW for an id the dictionary lacks
            const FIELDS::field_rec* rec;  // null for such an id
            uint32_t header;               // 2 + the length prefix
            uint32_t size;                 // the value length

            std::size_t length() const { return std::size_t{header} + size; }
        };
        // `known`, when not null, is a record of `fmap` the caller has
        // already found; it serves when it is the stored id's.
        // `Dictionary` is MD_FieldMap or its IdLookup.
        template <class Dictionary>
        static Shape shape(const uint8_t* p, std::size_t avail, const Dictionary& fmap,
                           const FIELDS::field_rec* known = nullptr) {
            Shape s;
            s.id = static_cast<FieldID>(load_le_bounded<2>(p, avail, 0));
            if (known != nullptr && known->id == s.id) {
                s.rec = known;
            } else {
                const MD_FieldMap::const_iterator rec = fmap.findById(s.id);
                s.rec = rec != fmap.end() ? &*rec : nullptr;
            }
            s.type = s.rec != nullptr ? s.rec->type : DATATYPES::RAW;
            // The common types by branches that yield constants: the walk's
            // next position then follows a predicted branch instead of
            // waiting for more table loads.
            if (s.type == DATATYPES::INT) {
                s.header = 2;
                s.size = DATATYPES::length[DATATYPES::INT];
            } else if (s.type == DATATYPES::DOUBLE) {
                s.header = 2;
                s.size = DATATYPES::length[DATATYPES::DOUBLE];
            } else if (s.type == DATATYPES::STRING) {
                s.header = 2 + size_lens[DATATYPES::STRING];
                s.size = static_cast<uint32_t>(load_le_bounded<2>(p, avail, 2));
            } else {
                const uint32_t prefix = size_lens[s.type];
                s.header = 2 + prefix;
                if (prefix == 2)
                    s.size = static_cast<uint32_t>(load_le_bounded<2>(p, avail, 2));
                else if (prefix == 4)
                    s.size = static_cast<uint32_t>(load_le_bounded<4>(p, avail, 2));
                else
                    s.size = s.type < DATATYPES::NUM_TYPES ? DATATYPES::length[s.type] : 0;
            }
            return s;
        }

        // What the validation walk needs of the record at `record`, reading
        // nothing at or beyond record + available. Inline: the walk calls it
        // for every record of every decoded message.
        template <class Dictionary>
        static WalkInfo walk_info(const uint8_t* record, std::size_t available,
                                  const Dictionary& fmap) {
            const Shape s = shape(record, available, fmap);
            WalkInfo info;
            info.id = s.id;
            info.type = s.type;
            info.rec = s.rec;
            info.report_size = s.size;
            info.length = s.length();
            info.truncated = info.length > available;
            return info;
        }

        // N little-endian bytes known to lie within the content, in one
        // load as the library's internal byte coding does it (this header
        // is installed, so it cannot include that one).
        template <std::size_t N>
        static uint64_t load_le(const uint8_t* p) {
            uint64_t value = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            for (std::size_t i = N; i-- > 0;) value = (value << 8) | p[i];
#else
            std::memcpy(&value, p, N);
#endif
            return value;
        }
        // N little-endian bytes at `offset` from p, of which only the first
        // `avail` bytes from p on are content: the bytes beyond read as zero.
        template <std::size_t N>
        static uint64_t load_le_bounded(const uint8_t* p, std::size_t avail, std::size_t offset) {
            if (offset + N <= avail) return load_le<N>(p + offset);
            uint64_t value = 0;
            for (std::size_t i = 0; i < N && offset + i < avail; ++i)
                value |= uint64_t{p[offset + i]} << (8 * i);
            return value;
        }

    private:
        const char* m_ptr;
        const char* m_end;
        const MD_FieldMap* m_fmap;
    };

    typedef MD_MsgIterator<IterMap> iterator;

    IterMap(bool opt);
    IterMap(bool opt, const Allocator& allocator);
    IterMap(const IterMap& src);
    IterMap(IterMap&& src);
    IterMap(const uint8_t* ptr, uint32_t size);
    IterMap(const uint8_t* ptr, uint32_t size, const Allocator& allocator);
    ~IterMap() override;

    IterMap& operator=(const IterMap& src);

    MD_ENCODING_OVERRIDES(ITERMAP)

    // Iteration over the field cursors in buffer order, from DATA_START.
    iterator begin() const;
    iterator end() const;

    // The typed families, instantiated for the nine value types.
    MD_TYPED_FAMILY_TEMPLATES

private:
    // The single header byte and an empty index.
    void makeEmpty();
    Field fieldAt(std::size_t offset) const;
};

}  // namespace MD
