// vorn_RT_Schema: the process-wide schema pool: interning of sorted field
// lists in 2048 fixed buckets, reference counts, reuse of unreferenced
// schemas, closing, and the pool's printed forms.
//
// Owns: the pool (SchemaDBImpl), created by the first SchemaDB call and freed
// by close() once no schema is referenced. Threads: any; every facade call
// holds the one plain pool mutex throughout (after a record cache's mutex,
// before the logger's). Must not: call the facade from inside the pool, or
// change an entry but its count once it is linked.
#include "vorn/rt/vorn_RT_Schema.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_Lockable.h"

namespace vorn {

// Interns lists of field ids, so that equal lists share one counted SchemaEntry. The SchemaDB
// functions take the mutex and call SchemaDBImpl, which does no locking of its own; there,
// allocate and expand build a list and leave the lookup or insertion to get, while duplicate and
// release only move counts. An entry whose count drops to 0 stays linked for reuse until the pool
// is closed. Each reference obtained from allocate, expand or duplicate is given back with one
// release.
int SchemaEntry::scan(int fid) const {
    for (int i = 0; i < num_fids; ++i)
        if (fids[i] == fid) return i;
    return -1;
}

std::ostream& operator<<(std::ostream& os, const SchemaEntry& se) {
    os << "id: " << se.m_schema_id << " ref:" << se.m_ref_count << " [ ";
    for (unsigned i = 0; i < se.num_fids; ++i) os << se.fids[i] << ' ';
    return os << " ]\n";
}

class SchemaDBImpl {
public:
    SchemaDBImpl() : schema_memory(static_cast<uint32_t>(sizeof(*this))) {}
    ~SchemaDBImpl() {
        // `head` refers to the bucket itself, so the bucket moves on before its entry is freed.
        // Counts are not looked at here; schema_db_drop_if_done deletes the pool only when it is
        // empty.
        for (SchemaEntry*& head : h_table)
            while (head) {
                SchemaEntry* se = head;
                head = se->next;
                free_entry(se);
            }
    }
    SchemaDBImpl(const SchemaDBImpl&) = delete;
    SchemaDBImpl& operator=(const SchemaDBImpl&) = delete;

    const SchemaEntry* allocate(unsigned nfids, const unsigned short* fids) {
        if (m_closed) throw std::runtime_error("SchemaDBImpl::allocate called on a closed DB");
        ++allocations;
        // Works on a copy, because get sorts the list in place and the caller's array must stay as
        // it is.
        std::vector<uint16_t> list(fids, fids + nfids);
        return get(&list);
    }

    // Leaves `old` and its count alone, so the caller still has to release it. {1, 5} expanded by
    // {5, 3} gives the entry for {1, 3, 5}; adding nothing returns `old` itself with one more
    // reference.
    const SchemaEntry* expand(const SchemaEntry* old, int nadd, const unsigned short* fids) {
        if (m_closed) throw std::runtime_error("SchemaDBImpl::expand called on a closed DB");
        ++expansions;
        std::vector<uint16_t> list(old->fids, old->fids + old->num_fids);
        if (nadd > 0) list.insert(list.end(), fids, fids + nadd);
        return get(&list);
    }

    // The caller must already hold a reference: raising a count from 0 here would not lower
    // unreferenced_items, as get does. Works on a closed pool too, for holders that remain.
    const SchemaEntry* duplicate(const SchemaEntry* se) {
        ++allocations;
        ++const_cast<SchemaEntry*>(se)->m_ref_count;
        return se;
    }

    void release(const SchemaEntry* cse) {
        SchemaEntry* se = const_cast<SchemaEntry*>(cse);
        // A surplus release is ignored, which keeps the unsigned count from wrapping.
        if (se->m_ref_count == 0) return;
        ++deallocations;
        if (--se->m_ref_count == 0) ++unreferenced_items;
        // Once closed, the pool waits until the last referenced entry is given back and then frees
        // them all. `se` may be gone after this line.
        if (m_closed && num_items == unreferenced_items) cleanup();
    }

    // Frees every unreferenced entry, logging each entry it visits.
    void cleanup() {
        for (unsigned b = 0; b < hash_size && num_items > 0; ++b) {
            // `link` is the pointer that leads to the current entry, so the first entry and later
            // ones are unlinked the same way. It advances only past entries that stay.
            SchemaEntry** link = &h_table[b];
            while (SchemaEntry* se = *link) {
                VORN_INFO(" clean " << b << *se);
                if (se->m_ref_count != 0) {
                    link = &se->next;
                    continue;
                }
                *link = se->next;
                --num_items;
                --unreferenced_items;
                free_entry(se);
            }
        }
    }

    std::ostream& print_stats(std::ostream& os) const {
        return os << "SchemaStats:\n"
                  << "  NumSchemas = " << num_items << " Schema(Bytes) = " << schema_memory << "\n"
                  << "  Allocs = " << allocations << " Expansions = " << expansions
                  << " Deallocs = " << deallocations << "\n"
                  << "  Unreferenced = " << unreferenced_items
                  << " Rereferenced = " << rereferenced_items << "\n";
    }

    std::ostream& print(std::ostream& os) const {
        print_stats(os);
        for (unsigned b = 0; b < hash_size; ++b)
            for (const SchemaEntry* se = h_table[b]; se; se = se->next)
                os << "  bkt: " << b << ' ' << *se;
        return os;
    }

    unsigned size() const { return num_items; }
    bool is_closed() const { return m_closed; }
    // Entries still referenced remain valid after this; release frees them later.
    void close() {
        m_closed = true;
        cleanup();
    }

private:
    static constexpr unsigned hash_size = 2048;
    // Must stay hash_size - 1, with hash_size a power of two, or the bucket index would miss
    // buckets or leave the table.
    static constexpr unsigned hash_mask = 2047;

    static size_t entry_bytes(unsigned nfids) { return sizeof(SchemaEntry) + 2 * nfids; }

    // Neither unlinks the entry nor adjusts the item counts; the caller does both.
    void free_entry(SchemaEntry* se) {
        schema_memory -= static_cast<uint32_t>(entry_bytes(se->num_fids));
        delete[] se->fids;
        delete se;
    }

    // Sorts, drops duplicates and caps the list, then finds or makes its entry.
    const SchemaEntry* get(std::vector<uint16_t>* list) {
        // Gives each set of ids one form, so that order and repeats do not matter: {7, 3, 7} and
        // {3, 7} find the same entry.
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
        if (list->size() > SchemaEntry::MAX_FIDS) {
            VORN_ERROR("SchemaCache: NUM_FIDS > 255 " << list->size() << " capping to 255");
            // The list is sorted by now, so the highest ids are the ones dropped. The cap also
            // lets every index fit the uint8_t slots of hash_idx.
            list->resize(SchemaEntry::MAX_FIDS);
        }
        const size_t n = list->size();
        const uint32_t h = rt_oat_hash(list->data(), n * sizeof(uint16_t));
        SchemaEntry*& head = h_table[h & hash_mask];
        for (SchemaEntry* se = head; se; se = se->next) {
            // The full hash and the count rule out most of a bucket cheaply; comparing the ids
            // themselves keeps colliding lists apart.
            if (se->hash != h || se->num_fids != n ||
                (n && std::memcmp(se->fids, list->data(), n * sizeof(uint16_t)) != 0))
                continue;
            // Reviving an unreferenced entry takes it out of the unreferenced count. It keeps its
            // schema id.
            if (se->m_ref_count++ == 0) {
                --unreferenced_items;
                ++rereferenced_items;
            }
            return se;
        }
        // Held by unique_ptr until the entry exists, so the array is not leaked if allocating the
        // entry throws. The pool is still unchanged at that point.
        std::unique_ptr<uint16_t[]> fids(new uint16_t[n ? n : 1]);
        std::copy(list->begin(), list->end(), fids.get());
        SchemaEntry* se = new SchemaEntry;
        se->fids = fids.release();
        se->num_fids = static_cast<uint16_t>(n);
        se->m_schema_id = m_next_schema_id++;
        se->m_ref_count = 1;
        se->hash = h;
        std::memset(se->hash_idx, SchemaEntry::NO_SLOT, sizeof(se->hash_idx));
        // Ids with equal low bits share a slot, and the later, higher one wins. A slot is
        // therefore only a hint for the others, which scan can still find.
        for (size_t i = 0; i < n; ++i)
            se->hash_idx[se->fids[i] & SchemaEntry::HASH_MASK] = static_cast<uint8_t>(i);
        se->next = head;
        head = se;
        ++num_items;
        schema_memory += static_cast<uint32_t>(entry_bytes(se->num_fids));
        return se;
    }

    // Counts linked entries, including the unreferenced ones; when it equals unreferenced_items,
    // nobody holds a schema.
    uint32_t num_items = 0;
    uint32_t allocations = 0;
    uint32_t deallocations = 0;
    uint32_t unreferenced_items = 0;
    uint32_t rereferenced_items = 0;
    uint32_t schema_memory;
    uint32_t expansions = 0;
    uint32_t m_next_schema_id = 1;
    bool m_closed = false;
    SchemaEntry* h_table[hash_size] = {};
};

namespace {

pthread_mutex_t schema_db_mutex = PTHREAD_MUTEX_INITIALIZER;
SchemaDBImpl* schema_db_pool = nullptr;

// The pool, created when the process has none; the caller holds the mutex.
SchemaDBImpl& schema_db() {
    // A closed pool stays here while schemas are still referenced, and allocate and expand throw
    // on it. Once it has been dropped, the next call starts a new pool, with schema ids from 1
    // again.
    if (!schema_db_pool) schema_db_pool = new SchemaDBImpl;
    return *schema_db_pool;
}

// Deletes a closed pool that holds nothing any more.
void schema_db_drop_if_done() {
    // Must run after the pool's own method has returned, since it deletes that object, and under
    // the same lock, so that no other thread picks up the old pointer.
    if (schema_db_pool && schema_db_pool->is_closed() && schema_db_pool->size() == 0) {
        delete schema_db_pool;
        schema_db_pool = nullptr;
    }
}

}  // namespace

const SchemaEntry* SchemaDB::allocate(unsigned int nfids, const unsigned short* fids) {
    ScopedLock<pthread_mutex_t> guard(schema_db_mutex);
    return schema_db().allocate(nfids, fids);
}

const SchemaEntry* SchemaDB::duplicate(const SchemaEntry* schema) {
    ScopedLock<pthread_mutex_t> guard(schema_db_mutex);
    return schema_db().duplicate(schema);
}

const SchemaEntry* SchemaDB::expand(const SchemaEntry* old_schema, int nfids_to_add,
                                    const unsigned short* fids) {
    ScopedLock<pthread_mutex_t> guard(schema_db_mutex);
    return schema_db().expand(old_schema, nfids_to_add, fids);
}

void SchemaDB::release(const SchemaEntry* se) {
    ScopedLock<pthread_mutex_t> guard(schema_db_mutex);
    schema_db().release(se);
    schema_db_drop_if_done();
}

void SchemaDB::close() {
    ScopedLock<pthread_mutex_t> guard(schema_db_mutex);
    schema_db().close();
    schema_db_drop_if_done();
}

std::ostream& SchemaDB::print(std::ostream& os) {
    ScopedLock<pthread_mutex_t> guard(schema_db_mutex);
    return schema_db().print(os);
}

std::ostream& SchemaDB::print_stats(std::ostream& os) {
    ScopedLock<pthread_mutex_t> guard(schema_db_mutex);
    return schema_db().print_stats(os);
}

}  // namespace vorn
