// vorn_RT_FidCache: the record cache: a fixed power-of-two table of singly
// linked chains of record images, keyed by the one-at-a-time hash of the
// record key, with memory counters and a statistics module named after it.
//
// Owns: the bucket table and every record linked into it. Threads: any;
// every operation holds the cache's mutex (not recursive) for its duration,
// and a bound handle from m_find holds it until the handle goes. The
// statistics callbacks run without it (they read counters atomically and the
// pool's statistics), under vorn_global_lock_r, which the construction
// holds. Must not: hold the schema pool's mutex while taking this one
// (order: a cache's mutex, then the pool's), or keep a record in two chains.
#include "vorn/rt/vorn_RT_FidCache.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <utility>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/internal/vorn_RT_FidCacheTable.h"
#include "vorn/rt/internal/vorn_RT_RecordOwner.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Record.h"
#include "vorn/rt/vorn_RT_Schema.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace vorn {

namespace {

// A process-wide record counter, which other threads update without a lock.
uint32_t counter(const uint32_t& c) { return __atomic_load_n(&c, __ATOMIC_RELAXED); }

bool fid_cache_key_ok(const char* key, int key_size) {
    return key_size >= 0 && (key != nullptr || key_size == 0);
}

// The record of the `n`-byte key of hash `h` in the chain from `rec`, or null.
RT_RecordInternal* fid_cache_chain_find(RT_RecordInternal* rec, const char* key, size_t n,
                                        uint32_t h) {
    for (; rec != nullptr; rec = rec->next)
        if (rec->hash == h && rec->has_key(key, n)) return rec;
    return nullptr;
}

// What a lookup does before it locks: the hash and the bucket's address need
// no lock (the table never moves), so the bucket's line is on its way while
// the lock is taken. A bad key finds nothing.
class FidCacheProbe {
public:
    FidCacheProbe(const char* key, int key_size, RT_RecordInternal* const* table, unsigned mask)
        : m_key(key),
          m_size(fid_cache_key_ok(key, key_size) ? static_cast<size_t>(key_size) : 0),
          m_valid(fid_cache_key_ok(key, key_size)),
          m_hash(rt_oat_hash(key, m_size)),
          m_bucket(&table[m_hash & mask]) {
        __builtin_prefetch(m_bucket);
    }
    // Under the cache's lock.
    RT_RecordInternal* find() const {
        return m_valid ? fid_cache_chain_find(*m_bucket, m_key, m_size, m_hash) : nullptr;
    }

private:
    const char* m_key;
    size_t m_size;
    bool m_valid;
    uint32_t m_hash;
    RT_RecordInternal* const* m_bucket;
};

// Takes a record's figures out of the counters and puts them back, whatever
// happens in between (an update that throws included).
class FidCacheRecount {
public:
    FidCacheRecount(RT_FidCacheImpl* cache, const RT_RecordInternal* rec)
        : m_cache(cache), m_rec(rec) {
        m_cache->count_out(*m_rec);
    }
    ~FidCacheRecount() { m_cache->count_in(*m_rec); }
    FidCacheRecount(const FidCacheRecount&) = delete;
    FidCacheRecount& operator=(const FidCacheRecount&) = delete;

private:
    RT_FidCacheImpl* m_cache;
    const RT_RecordInternal* m_rec;
};

}  // namespace

// The cap is 2^31, which no process could allocate anyway.
unsigned int RT_FidCacheImpl::buckets(unsigned int max_items) {
    if (max_items < 2) return 2;
    unsigned int size = 2;
    while (size <= max_items && size < (1u << 31)) size <<= 1;
    return size;
}

RT_FidCacheImpl::RT_FidCacheImpl(const char* name, unsigned int max_items_,
                                 std::unique_ptr<RT_RecordInternal*[]> table)
    : StatsClient(name ? name : "", true),
      h_table(std::move(table)),
      cache_name(name ? name : ""),
      max_items(max_items_),
      hash_size(buckets(max_items_)),
      hash_mask(hash_size - 1),
      num_items(0),
      mem_allocated(0),
      mem_used(0) {
    VORN_INFO("Cache: " << cache_name << " created(" << max_items << "," << hash_size << ")");
    RT_RecordInternal::clear_counters();
}

RT_FidCacheImpl::~RT_FidCacheImpl() {
    // No report may reach the cache while its records go.
    stats_unsubscribe();
    std::lock_guard<std::mutex> guard(mtx);
    for (unsigned int b = 0; b < hash_size; ++b) {
        RT_RecordInternal* rec = h_table[b];
        while (rec != nullptr) {
            RT_RecordInternal* next = rec->next;
            delete rec;
            rec = next;
        }
    }
}

uint32_t RT_FidCacheImpl::allocated_figure(const RT_RecordInternal& rec) {
    return rec.cap + 2u * rec.schema->num_fids + static_cast<uint32_t>(sizeof(RT_RecordInternal));
}

uint32_t RT_FidCacheImpl::used_figure(const RT_RecordInternal& rec) {
    return rec.used + 2u * rec.schema->num_fids + static_cast<uint32_t>(sizeof(RT_RecordInternal));
}

// Every change happens under `mtx`, so a load and a store suffice; the
// atomics only let the statistics callbacks read without the lock.
void RT_FidCacheImpl::add_to(std::atomic<uint32_t>& counter, uint32_t delta) {
    counter.store(counter.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

void RT_FidCacheImpl::count_in(const RT_RecordInternal& rec) {
    add_to(mem_allocated, allocated_figure(rec));
    add_to(mem_used, used_figure(rec));
}

void RT_FidCacheImpl::count_out(const RT_RecordInternal& rec) {
    add_to(mem_allocated, 0u - allocated_figure(rec));
    add_to(mem_used, 0u - used_figure(rec));
}

RT_RecordInternal* RT_FidCacheImpl::lookup(const char* key, int key_size) const {
    return FidCacheProbe(key, key_size, h_table.get(), hash_mask).find();
}

void RT_FidCacheImpl::chain_in(RT_RecordInternal* rec) {
    rec->hash = rt_oat_hash(rec->key(), rec->key_size);
    RT_RecordInternal*& head = h_table[rec->hash & hash_mask];
    rec->next = head;
    head = rec;
    add_to(num_items, 1);
}

// Chains are short (the table has more buckets than the cache's capacity),
// so the link before the record is found by walking its bucket.
void RT_FidCacheImpl::chain_out(RT_RecordInternal* rec) {
    RT_RecordInternal** link = &h_table[rec->hash & hash_mask];
    while (*link != rec) link = &(*link)->next;
    *link = rec->next;
    rec->next = nullptr;
    add_to(num_items, 0u - 1u);
}

// The record of a modifiable handle is out of the memory counters while the
// handle holds it and goes back in with its figures of that moment, so what
// the handle changes is counted and erasing it later takes out what it added.
RT_RecordInternal* RT_FidCacheImpl::find_locked(const char* key, int key_size) {
    if (bound != nullptr) count_in(*bound);
    bound = lookup(key, key_size);
    if (bound != nullptr) count_out(*bound);
    return bound;
}

void RT_FidCacheImpl::link(RT_RecordInternal* rec) {
    chain_in(rec);
    if (rec != bound) count_in(*rec);
}

void RT_FidCacheImpl::unlink(RT_RecordInternal* rec) {
    chain_out(rec);
    if (rec != bound) count_out(*rec);
}

void RT_FidCacheImpl::unlock() {
    if (bound != nullptr) count_in(*bound);
    bound = nullptr;
    mtx.unlock();
}

rt_errno RT_FidCacheImpl::apply(const RT_Message& m, bool do_insert, bool do_expand) {
    int key_size = 0;
    const char* key = m.get_key(&key_size);
    std::lock_guard<std::mutex> guard(mtx);
    if (RT_RecordInternal* rec = lookup(key, key_size)) {
        FidCacheRecount recount(this, rec);
        return rec->apply(m, do_expand);
    }
    if (!do_insert) return RT_E_NOT_FOUND;
    std::unique_ptr<RT_RecordInternal> fresh;
    const rt_errno rc = RT_RecordInternal::create(m, &fresh);
    if (rc != RT_NO_ERROR) return rc;
    insert(fresh.release());
    return RT_NO_ERROR;
}

void RT_FidCacheImpl::to_message(const char* key, int key_size, RT_Message* msg) {
    // The key may be the message's own, which clearing empties.
    std::string copy;
    if (key != nullptr && key_size > 0) {
        copy.assign(key, static_cast<size_t>(key_size));
        key = copy.data();
    }
    msg->clear();
    std::lock_guard<std::mutex> guard(mtx);
    if (const RT_RecordInternal* rec = lookup(key, key_size)) {
        rec->to_message(msg);
        return;
    }
    msg->set_key(key, key_size);
    msg->set_error(RT_E_NOT_FOUND, "Symbol not found");
}

rt_errno RT_FidCacheImpl::erase(const char* key, int key_size) {
    std::lock_guard<std::mutex> guard(mtx);
    RT_RecordInternal* rec = lookup(key, key_size);
    if (rec == nullptr) return RT_E_NOT_FOUND;
    remove(rec);
    delete rec;
    return RT_NO_ERROR;
}

rt_errno RT_FidCacheImpl::rename(const char* key, int key_size, const char* new_key, int new_size) {
    std::lock_guard<std::mutex> guard(mtx);
    RT_RecordInternal* rec = lookup(key, key_size);
    if (rec == nullptr) return RT_E_NOT_FOUND;
    // Never two records under one key (renaming onto itself included).
    if (lookup(new_key, new_size) != nullptr) return RT_E_EXISTS;
    // The new image is built before the old one leaves, so a refusal (a key
    // too long for an image) moves nothing.
    RT_Message moved;
    rec->to_message(&moved);
    rt_errno rc = moved.set_key(new_key, new_size).text_refusal();
    if (rc != RT_NO_ERROR) return rc;
    std::unique_ptr<RT_RecordInternal> fresh;
    rc = RT_RecordInternal::create(moved, &fresh);
    if (rc != RT_NO_ERROR) return rc;
    remove(rec);
    insert(fresh.release());
    delete rec;
    return RT_NO_ERROR;
}

// Counts a modifiable hand-out on the record a handle is sure to hold.
void RT_FidCacheImpl::hand_out(RT_RecordInternal* rec) {
    ++rec->num_apply_upds;
    bound = rec;
    count_out(*rec);
}

// The lookups are written out in full (helpers in this file only) so that
// nothing on their way is a call through the library's symbol table.
RT_Record* RT_FidCacheImpl::m_find(const char* key, int key_size, bool modify) {
    const FidCacheProbe probe(key, key_size, h_table.get(), hash_mask);
    std::unique_lock<std::mutex> hold(mtx);  // a bad key still waits for a held handle
    RT_RecordInternal* rec = probe.find();
    if (rec == nullptr) return nullptr;
    RT_Record* handle = new RT_Record(this, rec);  // on bad_alloc the lock goes with `hold`
    if (modify) hand_out(rec);
    hold.release();  // the handle owns the lock now
    return handle;
}

bool RT_FidCacheImpl::m_find(const char* key, int key_size, bool modify, RT_Record& into) {
    // Hashed first, the key's probe overlaps the release of what `into` held
    // and the taking of the lock. A handle bound here lets go in place.
    // The key may lie in what `into` holds (its key, or a field naming the
    // next record): letting go frees it, or lets another thread change it.
    // Copied first, on the stack for a short key.
    char small[256];
    std::string big;
    if (key != nullptr && key_size > 0 && (into.cache || into.rec || into.msg)) {
        if (static_cast<size_t>(key_size) <= sizeof small) {
            std::memcpy(small, key, static_cast<size_t>(key_size));
            key = small;
        } else {
            big.assign(key, static_cast<size_t>(key_size));
            key = big.data();
        }
    }
    const FidCacheProbe probe(key, key_size, h_table.get(), hash_mask);
    if (into.cache == static_cast<RT_RecordOwner*>(this)) {
        if (bound != nullptr) count_in(*bound);
        bound = nullptr;
        into.cache = nullptr;
        into.rec = nullptr;
        mtx.unlock();
    } else {
        into.drop();
    }
    std::unique_lock<std::mutex> hold(mtx);
    RT_RecordInternal* rec = probe.find();
    if (rec == nullptr) return false;
    if (modify) hand_out(rec);
    into.cache = this;
    into.rec = rec;
    hold.release();  // the handle owns the lock now
    return true;
}

unsigned int RT_FidCacheImpl::size() {
    std::lock_guard<std::mutex> guard(mtx);
    return num_items.load(std::memory_order_relaxed);
}

void RT_FidCacheImpl::insert(RT_RecordInternal* rec) {
    chain_in(rec);
    count_in(*rec);
}

void RT_FidCacheImpl::remove(RT_RecordInternal* rec) {
    chain_out(rec);
    count_out(*rec);
}

void RT_FidCacheImpl::on_print_stats(std::ostream& os, long, int) {
    os << "Items:" << num_items.load(std::memory_order_relaxed) << "/" << max_items
       << " Memory: " << mem_used.load(std::memory_order_relaxed) << "/"
       << mem_allocated.load(std::memory_order_relaxed) << "\n"
       << "SchemaExps = " << counter(RT_RecordInternal::num_schema_expansions)
       << " FieldExps = " << counter(RT_RecordInternal::num_field_expansions)
       << " CapacityExps = " << counter(RT_RecordInternal::num_capacity_expansions)
       << "\nField_expansion(bytes) = " << counter(RT_RecordInternal::size_field_expansions)
       << " CapacityExpansions(bytes) = " << counter(RT_RecordInternal::size_capacity_expansions)
       << " CopyConstructs = " << counter(RT_RecordInternal::num_copy_constructions) << "\n";
    SchemaDB::print_stats(os);
}

void RT_FidCacheImpl::on_clear_stats(long) { RT_RecordInternal::clear_counters(); }

void RT_FidCacheImpl::print(std::ostream& os) {
    std::lock_guard<std::mutex> guard(mtx);
    on_print_stats(os, static_cast<long>(::time(nullptr)), 1);
    for (unsigned int b = 0; b < hash_size; ++b) {
        for (const RT_RecordInternal* rec = h_table[b]; rec != nullptr; rec = rec->next)
            os << "H[" << b << "] " << *rec << "\n";
    }
}

namespace {

// The cache's statistics module is subscribed by its base, before its own
// members are set, and the reports run under vorn_global_lock_r: made under
// that lock, the cache is whole before a report reaches it. The bucket table
// (up to gigabytes, zeroed) is made before the lock, so a report or a fork
// does not wait for it; the owner frees it once if the construction throws.
// The lock is recursive (a caller may hold it); the construction waits for
// no thread.
RT_FidCacheImpl* new_fid_cache(const char* name, unsigned int max_items) {
    std::unique_ptr<RT_RecordInternal*[]> table(
        new RT_RecordInternal*[RT_FidCacheImpl::buckets(max_items)]());
    ScopedLock<pthread_mutex_t> guard(vorn_global_lock_r);
    return new RT_FidCacheImpl(name, max_items, std::move(table));
}

}  // namespace

RT_FidCache::RT_FidCache(const char* name, unsigned int max_items)
    : impl(new_fid_cache(name, max_items)) {}

RT_FidCache::~RT_FidCache() {
    // Waits for a handle still held by another thread before the table goes.
    RT_FidCacheImpl* gone = impl;
    gone->lock();
    impl = nullptr;
    gone->unlock();
    delete gone;
}

rt_errno RT_FidCache::apply(const RT_Message& m, bool do_insert, bool do_expand) {
    return impl->apply(m, do_insert, do_expand);
}

void RT_FidCache::to_message(const char* key, int key_size, RT_Message* msg) const {
    impl->to_message(key, key_size, msg);
}

void RT_FidCache::to_message(const std::string& key, RT_Message* msg) const {
    impl->to_message(key.data(), static_cast<int>(key.size()), msg);
}

rt_errno RT_FidCache::erase(const char* key, int key_size) { return impl->erase(key, key_size); }

rt_errno RT_FidCache::erase(const std::string& key) {
    return impl->erase(key.data(), static_cast<int>(key.size()));
}

rt_errno RT_FidCache::rename(const char* key, int key_size, const char* new_key, int new_size) {
    return impl->rename(key, key_size, new_key, new_size);
}

rt_errno RT_FidCache::rename(const std::string& key, const std::string& new_key) {
    return impl->rename(key.data(), static_cast<int>(key.size()), new_key.data(),
                        static_cast<int>(new_key.size()));
}

const RT_Record* RT_FidCache::m_find(const char* key, int key_size) const {
    return impl->m_find(key, key_size, false);
}

RT_Record* RT_FidCache::m_find(const char* key, int key_size) {
    return impl->m_find(key, key_size, true);
}

bool RT_FidCache::m_find(const char* key, int key_size, RT_Record& into) const {
    return impl->m_find(key, key_size, false, into);
}

bool RT_FidCache::m_find(const char* key, int key_size, RT_Record& into) {
    return impl->m_find(key, key_size, true, into);
}

std::unique_ptr<const RT_Record> RT_FidCache::find(const char* key, int key_size) const {
    return std::unique_ptr<const RT_Record>(m_find(key, key_size));
}

std::unique_ptr<RT_Record> RT_FidCache::find(const char* key, int key_size) {
    return std::unique_ptr<RT_Record>(m_find(key, key_size));
}

std::unique_ptr<const RT_Record> RT_FidCache::find(const std::string& key) const {
    return find(key.data(), static_cast<int>(key.size()));
}

std::unique_ptr<RT_Record> RT_FidCache::find(const std::string& key) {
    return find(key.data(), static_cast<int>(key.size()));
}

unsigned int RT_FidCache::size() const { return impl->size(); }

unsigned int RT_FidCache::capacity() const { return impl->capacity(); }

std::ostream& operator<<(std::ostream& os, const RT_FidCache& cache) {
    cache.impl->print(os);
    return os;
}

}  // namespace vorn
