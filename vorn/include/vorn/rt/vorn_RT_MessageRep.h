// vorn_RT_MessageRep: the storage of one record message (RT_Message::get_rep):
// key and texts, the field ids in field order, the offsets of their values
// in one data buffer, a 512-slot index and a 64-bit bloom filter over the
// ids; with the message limits and the free-list queries (no pool of
// storages is kept: both report 0).
//
// Owns: its texts and its data buffer. Threads: those of its message. Must
// not: hold more than MAX_FIDS_PER_MSG fields or a value longer than
// MAX_FID_VALUE_SZ (the 16-bit offsets rely on both); its fields are
// changed only through its RT_Message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vorn/rt/vorn_RtErrno.h"
#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {

class RT_MessageRep {
public:
    static constexpr int MAX_FIDS_PER_MSG = 254;
    static constexpr int MAX_FID_VALUE_SZ = 255;
    static constexpr int MAX_FID = 65535;
    static constexpr int MAX_KEY_SIZE = 255;  // declared for callers; not checked
    static constexpr int DEF_KEY_SIZE = 32;
    static constexpr int MAX_TEXT_SIZE = 65535;  // key and texts: 16-bit wire lengths
    static constexpr int HASH_SIZE = 512;
    static constexpr int HASH_MASK = 511;
    static constexpr uint8_t NO_SLOT = 255;
    static constexpr size_t DEF_DATA_SIZE = 512;

    RT_MessageRep();

    // No pool of storages is kept: both report 0 (the second logs a WARN).
    static size_t rep_freelist_size();
    static size_t rep_freelist_total_size(bool unused);

    // The texts a setter can refuse, as indexes of `refused`.
    enum TextSlot { TEXT_KEY = 0, TEXT_PERMS, TEXT_STALE, TEXT_ERROR, TEXT_SLOTS };

    std::string key;
    std::string perms;
    std::string err_desc;
    std::string stale_reason;
    RT_MessageRep* next = nullptr;  // always null
    int num_fids = 0;
    uint32_t data_size = 0;  // sum of 1 + value length: the body's field data
    uint16_t fids[MAX_FIDS_PER_MSG];
    uint16_t offsets[MAX_FIDS_PER_MSG + 1];
    uint8_t hash_idx[HASH_SIZE];
    uint64_t bloom_filter = 0;
    DynBuffer data;
    uint64_t m_msg_time = 0;
    // Per text: the error of the last setter call that refused it, until a
    // later call sets or drops that text; serialize refuses the message
    // while one stands, so a text it could not carry is never sent short.
    rt_errno refused[TEXT_SLOTS] = {RT_NO_ERROR, RT_NO_ERROR, RT_NO_ERROR, RT_NO_ERROR};

private:
    friend class RT_Message;

    // The index of the field, or -1.
    int find(int fid) const;
    // Unchecked: the caller has checked the count, fid and length.
    void append_unchecked(int fid, const char* v, int len);
    // Removes the field at `idx`.
    void erase_at(int idx);
    // The field area of index i (length byte, value, slack).
    unsigned area(int i) const { return offsets[i + 1] - offsets[i]; }
    // Removes every field.
    void clear_fields();
    // Removes key and texts, and forgets their refusals.
    void clear_texts();
    // The first refusal still standing, or RT_NO_ERROR.
    rt_errno refusal() const {
        for (rt_errno e : refused)
            if (e != RT_NO_ERROR) return e;
        return RT_NO_ERROR;
    }
};

}  // namespace vorn
