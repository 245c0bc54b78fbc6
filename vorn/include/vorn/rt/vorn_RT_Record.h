// vorn_RT_Record: the handle through which callbacks, consumers and the
// record cache read and update one record: bound to a record of a cache
// (holding that cache's lock), owning a standalone image, owning a message
// (a record still being built), or empty.
//
// Owns: its image or its message; a bound handle owns the cache's lock, not
// the record. Threads: one at a time; a bound handle's thread has the cache
// to itself until the handle is destroyed, cleared or fails a reset. Must
// not: call an operation of the cache it is bound to while bound (the lock
// is not recursive).
#pragma once

#include <memory>

#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RtErrno.h"

namespace vorn {

class RT_RecordInternal;
class RT_RecordOwner;

class RT_Record {
public:
    // Fields in order (ascending fid for an image, field order for a message).
    typedef RT_FieldIterator<RT_Record> const_iterator;

    // Empty.
    RT_Record();
    // A standalone image of the message; empty (with a WARN) when the image
    // would pass 65535 bytes. A message may stand where a record is taken.
    RT_Record(const RT_Message& apply_msg);  // NOLINT: converts on purpose
    // A standalone image copied from `other` (from its message when it has
    // one); an empty `other` gives an empty handle.
    RT_Record(const RT_Record& other);
    // Bound to `rec` of `cache`, whose lock the caller holds and hands over.
    RT_Record(RT_RecordOwner* cache, RT_RecordInternal* rec);
    // Bound: the record takes other's content and key, relinked in its cache.
    // Message or empty: becomes an image copied from `other`. Image: its
    // content is replaced. An empty `other` changes a bound handle in nothing
    // and empties any other.
    RT_Record& operator=(const RT_Record& other);
    // Bound: releases the lock and leaves the record; else frees what it owns.
    ~RT_Record();
    void clear();
    // Bound: rebinds to the cache's record of the key and returns true, or
    // releases the lock, becomes empty and returns false. Otherwise becomes a
    // message handle with a fresh message carrying the key; true.
    bool reset(const char* key, int key_sz);
    // Drops what the handle holds (a bound one leaves its record) and becomes
    // a message handle owning `owned_msg` as it is (flags, tag, key); null
    // leaves the handle empty. The message the handle already owns is kept.
    void adopt(RT_Message* owned_msg);

    const char* get_key(int* key_size) const;
    // Null and length 0 when the record lacks the fid.
    const char* get(int fid, int* value_size) const;
    // Null, fid 0 and length 0 outside 0 to count() - 1.
    const char* get_by_idx(int idx, int* fid, int* val_size) const;
    int count() const;
    bool exists(int fid) const;
    bool empty() const { return count() == 0; }

    // Image: RT_E_NOT_FOUND for a fid outside the schema, RT_E_LIMIT for a
    // value over 255 bytes or an image that would pass 65535 bytes, each
    // changing nothing. Message: the message's own set's result.
    rt_errno set(int fid, const char* value, int value_size);
    // -1 when an image lacks the fid, 1 when the value is already stored, 0
    // when written, or the refusal of set (a negative rt_errno).
    int check_and_set(int fid, const char* value, int value_size);
    // Applies an update (empty: becomes its image; message: becomes an image
    // first). RT_NO_ERROR, or RT_E_LIMIT / RT_E_SHUTDOWN with a WARN naming
    // why, the record left as it was.
    rt_errno apply(const RT_Message& apply_msg, bool expand_record);

    // Texts over 255 bytes are cut to 255.
    void set_stale(bool is_stale, const char* stale_rsn, int rsn_sz);
    bool is_stale() const;
    bool is_permissioned() const;
    // The text and its length, or null and 0 (a message gives its own texts).
    const char* get_permissions(int* value_size) const;
    const char* get_stale_reason(int* value_size) const;

    // Field-view forms of the above.
    RT_Field get_key() const;
    RT_Field get(int fid) const;
    RT_FidField get_by_idx(int idx) const;
    rt_errno set(int fid, const RT_Field& f) { return set(fid, f.ptr, f.size); }
    rt_errno set(const RT_FidField& f) { return set(f.fid, f.data.ptr, f.data.size); }
    int check_and_set(int fid, const RT_Field& f) { return check_and_set(fid, f.ptr, f.size); }
    RT_Field get_permissions() const;
    RT_Field get_stale_reason() const;
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, count()); }

    // Which of the four kinds the handle is.
    bool is_bound() const { return cache != nullptr; }
    bool is_image() const { return cache == nullptr && rec != nullptr; }
    bool is_message() const { return msg != nullptr; }

private:
    friend class RT_FidCacheImpl;  // binds a kept handle in place (m_find)
    void drop();
    // A message handle becomes an image of its message, which goes to
    // `*gone`; an error when refused (nothing changed).
    rt_errno message_to_image(std::unique_ptr<RT_Message>* gone);

    RT_RecordOwner* cache;
    RT_RecordInternal* rec;
    RT_Message* msg;
};

}  // namespace vorn
