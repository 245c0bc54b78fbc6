// vorn_RT_FidCacheTable (private): the record cache's table and counters, with
// the operations a bound record handle (RT_Record) calls on it.
//
// Owns: the bucket table and every linked RT_RecordInternal. Threads: the
// table and records change only under `mtx`; the bound-handle operations
// below are called by the thread that holds it (through a handle from
// m_find). The counters are atomics so the statistics callbacks, which run
// without `mtx`, read them safely. Must not: call into the schema pool
// before taking `mtx` (lock order: a cache's mutex, then the pool's).
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "vorn/proc/vorn_StatsClient.h"
#include "vorn/rt/internal/vorn_RT_RecordOwner.h"
#include "vorn/rt/vorn_RtErrno.h"

namespace vorn {

class RT_Record;

class RT_FidCacheImpl : public StatsClient, public RT_RecordOwner {
public:
    // Takes `table`, the zeroed bucket table of `buckets(max_items)` heads,
    // allocated by the caller before it takes vorn_global_lock_r.
    RT_FidCacheImpl(const char* name, unsigned int max_items,
                    std::unique_ptr<RT_RecordInternal*[]> table);
    ~RT_FidCacheImpl() override;

    // The table's size for `max_items`: 2 below two items, else the smallest
    // power of two above it (capped at 2^31).
    static unsigned int buckets(unsigned int max_items);

    // "Items:<n>/<max> Memory: <used>/<allocated>", the process-wide record
    // counters and the schema pool's statistics.
    void on_print_stats(std::ostream& os, long ctime, int delta) override;
    // The process-wide record counters to 0; the cache's own stay.
    void on_clear_stats(long ctime) override;

    // Operations of the facade; each takes `mtx` for its duration.
    rt_errno apply(const RT_Message& m, bool do_insert, bool do_expand);
    void to_message(const char* key, int key_size, RT_Message* msg);
    rt_errno erase(const char* key, int key_size);
    rt_errno rename(const char* key, int key_size, const char* new_key, int new_size);
    // Takes `mtx` and returns a bound handle holding it, or null unlocked;
    // the second form binds `into` (after it let go of what it held).
    RT_Record* m_find(const char* key, int key_size, bool modify);
    bool m_find(const char* key, int key_size, bool modify, RT_Record& into);
    unsigned int size();
    void print(std::ostream& os);

    // For a bound handle's thread, which holds `mtx`. A modifiable handle's
    // record is kept out of the memory counters until unlock() (or a rebind
    // through find_locked) puts it back with its figures of that moment.
    RT_RecordInternal* find_locked(const char* key, int key_size) override;
    // Sets the record's hash and puts it at the head of its bucket's chain.
    void link(RT_RecordInternal* rec) override;
    void unlink(RT_RecordInternal* rec) override;
    void unlock() override;

    void lock() { mtx.lock(); }
    const std::string& name() const { return cache_name; }
    unsigned int capacity() const { return max_items; }
    unsigned int buckets() const { return hash_size; }

private:
    // A record's share of the two memory counters.
    static uint32_t allocated_figure(const RT_RecordInternal& rec);
    static uint32_t used_figure(const RT_RecordInternal& rec);
    static void add_to(std::atomic<uint32_t>& counter, uint32_t delta);
    RT_RecordInternal* lookup(const char* key, int key_size) const;
    // Once a modifiable handle is sure to hold the record: counts the
    // hand-out on it and keeps it out of the memory counters.
    void hand_out(RT_RecordInternal* rec);
    void chain_in(RT_RecordInternal* rec);
    void chain_out(RT_RecordInternal* rec);
    // chain_in / chain_out with the memory counters.
    void insert(RT_RecordInternal* rec);
    void remove(RT_RecordInternal* rec);

public:
    // Adds (removes) a record's figures to (from) the memory counters.
    void count_in(const RT_RecordInternal& rec);
    void count_out(const RT_RecordInternal& rec);

private:
    std::unique_ptr<RT_RecordInternal*[]> h_table;
    std::string cache_name;
    unsigned int max_items;
    unsigned int hash_size;
    unsigned int hash_mask;
    std::atomic<uint32_t> num_items;
    std::atomic<uint32_t> mem_allocated;
    std::atomic<uint32_t> mem_used;
    std::mutex mtx;
    RT_RecordInternal* bound = nullptr;  // the record of the live modifiable handle
};

}  // namespace vorn
