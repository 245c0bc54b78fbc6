// vorn_RT_Schema: the process-wide pool of interned field lists (schemas) that
// record images hold their values in the order of, and the one-at-a-time hash
// that places schemas in the pool and records in a record cache.
//
// Owns: the pool (SchemaDBImpl, private to the source) and every SchemaEntry;
// a schema is shared and reference-counted, and stays pooled for reuse when
// nobody holds it. Threads: any; every SchemaDB operation holds one plain,
// process-wide mutex from start to end (taken after a record cache's mutex).
// Entries are immutable but for their count, so fids are read without a
// lock. Must not: call back into SchemaDB from under its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

namespace vorn {

// Jenkins one-at-a-time over `n` bytes, in 64-bit arithmetic, truncated to
// the low 32 bits; 0 for no bytes. Inline: a record cache lookup hashes its
// key on every call.
inline uint32_t rt_oat_hash(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    uint64_t h = 0;
    if (n == 0) return 0;
    for (size_t i = 0; i < n; ++i) {
        h += b[i];
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return static_cast<uint32_t>(h);
}

// One interned field list: ascending fids without duplicates, at most 255.
struct SchemaEntry {
    static constexpr unsigned HASH_SIZE = 2048;
    static constexpr unsigned HASH_MASK = 2047;
    static constexpr uint8_t NO_SLOT = 255;
    static constexpr unsigned MAX_FIDS = 255;

    // The position of `fid` in `fids`, or -1.
    int find(int fid) const {
        if (fid < 0 || fid > 65535) return -1;
        uint8_t pos = hash_idx[static_cast<unsigned>(fid) & HASH_MASK];
        if (pos == NO_SLOT) return -1;
        if (fids[pos] == fid) return pos;
        return scan(fid);
    }
    int scan(int fid) const;

    uint16_t* fids = nullptr;
    uint16_t num_fids = 0;
    uint32_t m_schema_id = 0;
    uint32_t m_ref_count = 0;
    uint32_t hash = 0;
    uint8_t hash_idx[HASH_SIZE];
    SchemaEntry* next = nullptr;
};

// "id: <id> ref:<count> [ <fid> ... ]" and a newline.
std::ostream& operator<<(std::ostream& os, const SchemaEntry& se);

// The facade of the process's pool; created by the first call, after close()
// freed once its last schema is released.
class SchemaDB {
public:
    // The interned schema of the list (sorted, duplicates dropped, capped at
    // the 255 lowest fids with an ERROR line) with one reference for the
    // caller. Throws std::runtime_error on a closed pool.
    static const SchemaEntry* allocate(unsigned int nfids, const unsigned short* fids);
    // One more reference to `schema`; also on a closed pool.
    static const SchemaEntry* duplicate(const SchemaEntry* schema);
    // The interned schema of old_schema's fids and the given ones, with one
    // reference for the caller; old_schema's reference is the caller's to
    // release. Throws std::runtime_error on a closed pool.
    static const SchemaEntry* expand(const SchemaEntry* old_schema, int nfids_to_add,
                                     const unsigned short* fids);
    // Gives back one reference; a count already at 0 is ignored.
    static void release(const SchemaEntry* se);
    // Closes the pool and frees the unreferenced schemas; an empty pool is
    // deleted at once, otherwise with the last release.
    static void close();
    static std::ostream& print(std::ostream& os);
    static std::ostream& print_stats(std::ostream& os);

private:
    SchemaDB() = delete;
};

}  // namespace vorn
