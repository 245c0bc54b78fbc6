// vorn_RT_RecordOwner (private): what a bound record handle (RT_Record)
// needs of the cache that owns its record (the image itself is
// vorn_RT_RecordInternal.h).
//
// Owns: nothing. Threads: each call comes from the handle's thread while it
// holds the owner's lock. Must not: be called without that lock.
#pragma once

#include "vorn/rt/vorn_RT_RecordInternal.h"

namespace vorn {

// The cache side of a bound handle. Each call comes from the handle's thread
// while it holds the owner's lock.
class RT_RecordOwner {
public:
    // The record of the key, or null.
    virtual RT_RecordInternal* find_locked(const char* key, int key_size) = 0;
    // Takes the record out of its bucket (and out of the memory counters).
    virtual void unlink(RT_RecordInternal* rec) = 0;
    // Hashes the record's key and puts it at the head of its bucket.
    virtual void link(RT_RecordInternal* rec) = 0;
    // Releases the lock the handle held.
    virtual void unlock() = 0;

protected:
    ~RT_RecordOwner() = default;
};

}  // namespace vorn
