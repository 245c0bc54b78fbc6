// vorn_RT_FidCache: a named, thread-safe cache of record images keyed by
// record key: applies update messages to the records of their keys (creating
// records and growing their schemas when asked), turns a record back into a
// message, renames and erases records, and hands out bound record handles
// that keep the cache's lock while their thread works on one record. Each
// cache reports its statistics as a module named after it.
//
// Owns: its implementation (rt/internal/vorn_RT_FidCacheTable.h) and every record in
// it. Threads: any; every operation takes the cache's mutex (not recursive)
// for its duration; a bound handle from m_find keeps it until the handle is
// deleted. Must not: be called by a thread that holds one of its bound
// handles (it would wait for itself), or be destroyed while a handle lives.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "vorn/rt/vorn_RtErrno.h"

namespace vorn {

class RT_FidCacheImpl;
class RT_Message;
class RT_Record;

class RT_FidCache {
public:
    // `max_items` sizes the bucket table only: the cache never evicts.
    RT_FidCache(const char* name, unsigned int max_items);
    ~RT_FidCache();
    RT_FidCache(const RT_FidCache&) = delete;
    RT_FidCache& operator=(const RT_FidCache&) = delete;

    // Applies `m` to the record of its key. An absent key gives
    // RT_E_NOT_FOUND without do_insert, else a new record (update count 1).
    // An image or update the record cannot take (RT_E_LIMIT past 65535
    // bytes, RT_E_SHUTDOWN on a closed schema pool) is refused whole: the
    // record stays as it was, a refused new record is not linked.
    rt_errno apply(const RT_Message& m, bool do_insert, bool do_expand);
    // Clears `msg` and writes the record into it (MSG_COMPLETE and
    // MSG_INITIAL); for an absent key the key with error RT_E_NOT_FOUND and
    // "Symbol not found".
    void to_message(const char* key, int key_size, RT_Message* msg) const;
    void to_message(const std::string& key, RT_Message* msg) const;
    // RT_NO_ERROR, or RT_E_NOT_FOUND.
    rt_errno erase(const char* key, int key_size);
    rt_errno erase(const std::string& key);
    // Moves the record to `new_key`: RT_E_NOT_FOUND for an absent old key,
    // RT_E_EXISTS (nothing moved) when `new_key` has a record already, itself
    // included, or the refusal of the new image (nothing moved). The moved
    // record keeps its fields and texts; its update count restarts at 1.
    rt_errno rename(const char* key, int key_size, const char* new_key, int new_size);
    rt_errno rename(const std::string& key, const std::string& new_key);

    // A new bound handle on the key's record, holding the cache's lock until
    // it is deleted; null (lock released) when the key has no record. The
    // modifiable form counts one update on the record.
    const RT_Record* m_find(const char* key, int key_size) const;
    RT_Record* m_find(const char* key, int key_size);
    // m_find into a handle the caller owns (null for an absent key).
    std::unique_ptr<const RT_Record> find(const char* key, int key_size) const;
    std::unique_ptr<RT_Record> find(const char* key, int key_size);
    std::unique_ptr<const RT_Record> find(const std::string& key) const;
    std::unique_ptr<RT_Record> find(const std::string& key);
    // The same lookup into a handle the caller keeps, so that a lookup
    // allocates nothing: `into` first lets go of what it held (a handle bound
    // to a cache releases that lock), then is bound to the key's record,
    // holding the lock until it is cleared, destroyed or bound again, and
    // true comes back; false (lock released, `into` empty) when the key has
    // no record. The modifiable form counts one update on the record.
    bool m_find(const char* key, int key_size, RT_Record& into) const;
    bool m_find(const char* key, int key_size, RT_Record& into);

    unsigned int size() const;
    unsigned int capacity() const;

    friend std::ostream& operator<<(std::ostream& os, const RT_FidCache& cache);

private:
    RT_FidCacheImpl* impl;
};

// The statistics, then "H[<bucket>] <record>\n" for every record in bucket
// and chain order; under the cache's lock.
std::ostream& operator<<(std::ostream& os, const RT_FidCache& cache);

}  // namespace vorn
