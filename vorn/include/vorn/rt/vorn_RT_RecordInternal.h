// vorn_RT_RecordInternal: the record image: the key and one slot per schema
// fid (length byte, value, slack) in one buffer, with 16-bit offsets of the
// slots, an interned schema (vorn_RT_Schema.h) and optional stale and
// permission texts; built from a message, updated in place by set and
// apply, grown by expand, and turned back into a message by to_message.
// RT_Record handles and the record cache hold their images in this form.
//
// Owns: its buffer, its texts and one reference to its schema. Threads: not
// thread-safe; a cache's images only under that cache's lock. The counters
// are statistics: plain unsigned 32-bit variables updated without a lock
// (the library updates and reads them with relaxed atomic built-ins, as a
// reader that shares them with running threads should). Must not: grow past
// 65535 bytes of key and slots (the offsets are 16-bit): such an image or
// update is refused with RT_E_LIMIT and a WARN, leaving the image as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <memory>

#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Schema.h"
#include "vorn/rt/vorn_RtErrno.h"

namespace vorn {

class RT_FidCacheImpl;
class RT_Record;

class RT_RecordInternal {
public:
    static constexpr unsigned MAX_IMAGE_SIZE = 65535;  // key and slots
    static constexpr int MAX_TEXT_SIZE = 255;          // stale and permission texts
    static constexpr int MAX_VALUE_SIZE = 255;

    // An image of the message (its fids in ascending order with their
    // values, its stale or error text and its permissions), with update
    // count 1, not linked anywhere. An image over 65535 bytes throws
    // std::length_error, a closed schema pool std::runtime_error, each
    // after a WARN.
    RT_RecordInternal(const RT_Message& fmsg);  // NOLINT: not explicit, as declared
    // A copy (not linked anywhere) sharing the schema.
    RT_RecordInternal(const RT_RecordInternal& other);
    // Replaces the content (links stay) by a copy of `other`.
    RT_RecordInternal& operator=(const RT_RecordInternal& other);
    ~RT_RecordInternal();
    // Exchanges the content; the links stay with their objects.
    void swap(RT_RecordInternal& other);

    // The key, then the slots: right after the offsets in one block.
    char* data() { return reinterpret_cast<char*>(offsets + schema->num_fids + 1); }
    const char* data() const {
        return reinterpret_cast<const char*>(offsets + schema->num_fids + 1);
    }
    const char* key() const { return data(); }
    const char* get(int fid, int* value_size) const;
    const char* get_by_idx(int idx, int* fid, int* value_size) const;
    int count() const { return schema->num_fids; }
    bool exists(int fid) const { return schema->find(fid) >= 0; }
    rt_errno set(int fid, const char* value, int value_size);
    int check_and_set(int fid, const char* value, int value_size);
    rt_errno apply(const RT_Message& fmsg, bool do_expand);
    // Grows the schema by the message's fids and writes every field of the
    // message; false (image unchanged) when refused.
    bool expand(const RT_Message& fmsg);
    void to_message(RT_Message* msg) const;

    // Text storage: null, or a length byte and the bytes.
    void set_stale(bool is_stale, const char* rsn, int rsn_sz);
    const char* get_stale_reason(int* size) const { return text_of(stale_descr, size); }
    const char* get_permissions(int* size) const { return text_of(permissions, size); }
    static const char* text_of(const uint8_t* t, int* size);

    // The size of a slot.
    unsigned slot_size(int i) const { return offsets[i + 1] - offsets[i]; }

    // The six process-wide counters to 0.
    static void clear_counters();
    static uint32_t num_schema_expansions;
    static uint32_t num_field_expansions;
    static uint32_t num_capacity_expansions;
    static uint32_t size_field_expansions;
    static uint32_t size_capacity_expansions;
    static uint32_t num_copy_constructions;

    // True when the record's key is the `n` bytes at `k`. Keys of up to 16
    // bytes are compared in fixed-size pieces (two that may overlap) rather
    // than by a library call: most lookups end here.
    bool has_key(const char* k, size_t n) const {
        if (n != key_size) return false;
        if (n >= 4 && n <= KEY_PREFIX_SIZE)
            return load32(key_prefix) == load32(k) &&
                   load32(key_prefix + n - 4) == load32(k + n - 4);
        if (n < 4)  // bytes 0, n / 2 and n - 1 cover all of them
            return n == 0 || (key_prefix[0] == k[0] && key_prefix[n / 2] == k[n / 2] &&
                              key_prefix[n - 1] == k[n - 1]);
        if (load64(key_prefix) != load64(k)) return false;
        if (n <= 2 * KEY_PREFIX_SIZE) return load64(key() + n - 8) == load64(k + n - 8);
        return std::memcmp(key() + KEY_PREFIX_SIZE, k + KEY_PREFIX_SIZE, n - KEY_PREFIX_SIZE) == 0;
    }

    static constexpr size_t KEY_PREFIX_SIZE = 8;

    // What a cache lookup reads comes first, so one cache line of the record
    // usually answers it: the chain link, the hash and the key's first bytes.
    RT_RecordInternal* next = nullptr;  // the bucket's chain (singly linked)
    uint32_t hash = 0;                  // the key's hash, set by the cache
    uint16_t key_size = 0;
    uint16_t flags = 0;                  // always 0
    char key_prefix[KEY_PREFIX_SIZE]{};  // the key's first bytes, zero-padded
    const SchemaEntry* schema = nullptr;
    uint32_t cap = 0;             // bytes allocated for data()
    uint32_t used = 0;            // bytes of data in use: key and slots
    uint32_t num_apply_upds = 0;  // 1 when built, one more per update
    uint16_t* offsets = nullptr;  // num_fids + 1 slot starts, then data(): one block
    uint8_t* stale_descr = nullptr;
    uint8_t* permissions = nullptr;

private:
    static uint32_t load32(const char* p) {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static uint64_t load64(const char* p) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }

    friend class RT_FidCacheImpl;
    friend class RT_Record;

    // As the constructor from a message, the refusals as values:
    // RT_NO_ERROR, or RT_E_LIMIT / RT_E_SHUTDOWN with `*out` untouched.
    static rt_errno create(const RT_Message& fmsg, std::unique_ptr<RT_RecordInternal>* out);

    RT_RecordInternal() = default;
    rt_errno build(const RT_Message& fmsg);
    // Allocates offsets and data for `nfids` slots and `capacity` bytes.
    static uint16_t* alloc_block(unsigned nfids, uint32_t capacity);
    void free_content();
    // Copies the key's first bytes from data() into key_prefix.
    void fill_key_prefix();
    enum class Expansion { done, capped, refused };
    Expansion try_expand(const RT_Message& fmsg, rt_errno* why);
};

// "R: key(<n>): <key> upds: ... num_fids: ... schema:<id>/<refs> used: u/c"
// and one line per field named through the default field map.
std::ostream& operator<<(std::ostream& os, const RT_RecordInternal& rec);

}  // namespace vorn
