// vorn_RT_Record: record images (key and slots in schema order, grown in
// place, expanded to new schemas) and the record handle over an image, a
// message, a cache's record or nothing.
//
// Owns: each image's block (offsets and data), texts and schema reference;
// each handle's image or message. Threads: one at a time per image; a bound
// handle works under its cache's lock; the six counters are plain variables
// updated without a lock by relaxed atomic built-ins. Must not: change an image before an update is
// known to fit (an update is applied whole or not at all, apart from the fields a capped schema
// expansion drops), or let key and slots pass 65535 bytes.
#include "vorn/rt/vorn_RT_Record.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/internal/vorn_RT_RecordOwner.h"
#include "vorn/rt/vorn_RT_FieldMap.h"
#include "vorn/rt/vorn_RT_MessageRep.h"

namespace vorn {

// Plain 32-bit counts that wrap on overflow. num_schema_expansions rises in apply as soon as an
// update with a missing fid may expand, whatever try_expand then answers. The field and capacity
// pairs are counted in set: one counts events, the other adds up bytes.
uint32_t RT_RecordInternal::num_schema_expansions = 0;
uint32_t RT_RecordInternal::num_field_expansions = 0;
uint32_t RT_RecordInternal::num_capacity_expansions = 0;
uint32_t RT_RecordInternal::size_field_expansions = 0;
uint32_t RT_RecordInternal::size_capacity_expansions = 0;
uint32_t RT_RecordInternal::num_copy_constructions = 0;

namespace {

// The counters are statistics that any thread updates without a lock.
void add_to_counter(uint32_t& counter, uint32_t n) {
    __atomic_fetch_add(&counter, n, __ATOMIC_RELAXED);
}

// A stored text: a length byte (at most 255, longer texts are cut) and bytes.
uint8_t* rec_text_make(const char* t, int n) {
    // A null or negative text becomes an empty one, still a real block with length 0. That matters
    // because the image reads a null pointer as "flag not set" and a block as "flag set", even
    // without words. No terminating zero is written, so readers need the length. The block comes
    // from malloc and must go back through std::free.
    if (t == nullptr || n < 0) n = 0;
    n = std::min(n, RT_RecordInternal::MAX_TEXT_SIZE);
    uint8_t* s = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n) + 1));
    if (!s) throw std::bad_alloc();
    s[0] = static_cast<uint8_t>(n);
    if (n) std::memcpy(s + 1, t, static_cast<size_t>(n));
    return s;
}

// Null stays null here, so a copied image keeps the difference between no text and an empty text.
uint8_t* rec_text_copy(const uint8_t* t) {
    return t ? rec_text_make(reinterpret_cast<const char*>(t + 1), t[0]) : nullptr;
}

// The fids of a message in field order.
std::vector<unsigned short> rec_msg_fids(const RT_Message& m) {
    std::vector<unsigned short> fids(static_cast<size_t>(m.count()));
    for (int i = 0; i < m.count(); ++i) {
        int fid = 0, n = 0;
        m.get_by_idx(i, &fid, &n);
        fids[static_cast<size_t>(i)] = static_cast<unsigned short>(fid);
    }
    return fids;
}

// The texts an update or a new image takes from a message: the error text,
// else the stale reason; null when neither flag is set.
const char* rec_msg_stale(const RT_Message& m, int* n) {
    *n = 0;
    if (m.is_error()) return m.get_error_description(n);
    if (m.is_stale()) return m.get_stale_reason(n);
    return nullptr;
}

// Copies n (1 to 256) bytes of a field: a length byte and a short value.
// Fixed-size moves that may overlap each other but never pass n: a bounded
// std::memcpy of an unknown size is inlined as a string move, which costs
// more than the whole of a typical value.
void rec_copy_field(char* d, const unsigned char* s, unsigned n) {
    // Goes through a local word because the addresses need not be aligned; a fixed-size memcpy is
    // defined for any address.
    auto move = [](char* to, const unsigned char* from, auto word) {
        std::memcpy(&word, from, sizeof word);
        std::memcpy(to, &word, sizeof word);
    };
    // The last move ends exactly at n and may cover bytes already written. With n = 20 the loop
    // copies bytes 0 to 15 and the last move 4 to 19; with n = 16 the loop does nothing; with n =
    // 11 the branch below copies 0 to 7, then 3 to 10. Later moves read the source after earlier
    // ones have written, so source and target must not overlap.
    if (n >= 16) {
        struct Pair {
            uint64_t a, b;
        };
        for (unsigned at = 0; at + 16 < n; at += 16) move(d + at, s + at, Pair{});
        move(d + n - 16, s + n - 16, Pair{});
    } else if (n >= 8) {
        move(d, s, uint64_t{});
        move(d + n - 8, s + n - 8, uint64_t{});
    } else if (n >= 4) {
        move(d, s, uint32_t{});
        move(d + n - 4, s + n - 4, uint32_t{});
    } else {
        d[0] = static_cast<char>(s[0]);
        if (n > 1) d[1] = static_cast<char>(s[1]);
        if (n > 2) d[2] = static_cast<char>(s[2]);
    }
}

void rec_warn_size(const char* what, const RT_Message& m, size_t size) {
    int klen = 0;
    m.get_key(&klen);
    VORN_WARN("Record " << what << " refused: key and fields would take " << size
                        << " bytes, more than 65535; key size: " << klen);
}

}  // namespace

// Each counter is stored on its own, so a thread reading or adding meanwhile can see some counters
// cleared and others not yet.
void RT_RecordInternal::clear_counters() {
    for (auto* c : {&num_schema_expansions, &num_field_expansions, &num_capacity_expansions,
                    &size_field_expansions, &size_capacity_expansions, &num_copy_constructions})
        __atomic_store_n(c, 0, __ATOMIC_RELAXED);
}

const char* RT_RecordInternal::text_of(const uint8_t* t, int* size) {
    if (size) *size = t ? t[0] : 0;
    return t ? reinterpret_cast<const char*>(t + 1) : nullptr;
}

// One block holds nfids + 1 16-bit offsets and then capacity bytes for key and slots. The extra
// offset marks the end of the last slot. For 2 fids that is 6 bytes of offsets before the data;
// capacity leaves those 6 out, as cap does everywhere else.
uint16_t* RT_RecordInternal::alloc_block(unsigned nfids, uint32_t capacity) {
    void* b = std::malloc((nfids + 1) * sizeof(uint16_t) + capacity);
    if (!b) throw std::bad_alloc();
    return static_cast<uint16_t*>(b);
}

// On a refusal *out is left as it was and the half-built image is destroyed here, which also gives
// back its schema reference. Running out of memory still comes out as an exception.
rt_errno RT_RecordInternal::create(const RT_Message& fmsg,
                                   std::unique_ptr<RT_RecordInternal>* out) {
    std::unique_ptr<RT_RecordInternal> r(new RT_RecordInternal);
    rt_errno e = r->build(fmsg);
    if (e == RT_NO_ERROR) *out = std::move(r);
    return e;
}

// The throwing counterpart of create: the codes build returns become exceptions, length_error for
// the size limit and runtime_error for a closed schema pool.
RT_RecordInternal::RT_RecordInternal(const RT_Message& fmsg) {
    rt_errno e;
    try {
        e = build(fmsg);
    } catch (...) {
        free_content();
        throw;
    }
    if (e == RT_NO_ERROR) return;
    free_content();  // no destructor runs for a throwing constructor
    if (e == RT_E_LIMIT) throw std::length_error("record image over 65535 bytes");
    throw std::runtime_error("record image refused: the schema pool is closed");
}

// Works in two rounds: first it adds up the sizes and gets the schema, then it allocates once and
// writes the slots in schema order. A slot is a length byte followed by the value, and offsets[i]
// is the slot's distance from the start of the key.
rt_errno RT_RecordInternal::build(const RT_Message& fmsg) {
    int klen = 0;
    const char* k = fmsg.get_key(&klen);
    std::vector<unsigned short> fids = rec_msg_fids(fmsg);
    size_t area = 0;
    for (int i = 0; i < fmsg.count(); ++i) {
        int fid = 0, n = 0;
        fmsg.get_by_idx(i, &fid, &n);
        area += 1 + static_cast<size_t>(n);
    }
    // Only runtime_error is turned into a return code; a bad_alloc is not a runtime_error and
    // passes on to the caller.
    try {
        schema = SchemaDB::allocate(static_cast<unsigned>(fids.size()), fids.data());
    } catch (const std::runtime_error& e) {
        VORN_WARN("Record image refused: " << e.what());
        return RT_E_SHUTDOWN;
    }
    size_t size = static_cast<size_t>(klen);
    // Counts what will really be written, key plus one slot per schema fid. Once this passes the
    // limit check, the key size and all offsets fit the 16-bit fields they are cast to below.
    for (unsigned i = 0; i < schema->num_fids; ++i) {
        int n = 0;
        fmsg.get(schema->fids[i], &n);
        size += 1 + static_cast<size_t>(n);
    }
    if (size > MAX_IMAGE_SIZE) {
        rec_warn_size("image", fmsg, size);
        return RT_E_LIMIT;  // the destructor releases the schema
    }
    // An eighth of the field bytes is added as room to grow. A 4-byte key with values of 3 and 7
    // bytes gives area = 4 + 8 = 12 and cap = 4 + 12 + 1 = 17; the offsets become 4, 8 and 16, and
    // used is 16.
    cap = static_cast<uint32_t>(klen + area + area / 8);
    offsets = alloc_block(schema->num_fids, cap);
    key_size = static_cast<uint16_t>(klen);
    std::memcpy(data(), k, static_cast<size_t>(klen));
    fill_key_prefix();
    uint32_t pos = key_size;
    for (unsigned i = 0; i < schema->num_fids; ++i) {
        int n = 0;
        const char* v = fmsg.get(schema->fids[i], &n);
        offsets[i] = static_cast<uint16_t>(pos);
        data()[pos] = static_cast<char>(n);
        if (n) std::memcpy(data() + pos + 1, v, static_cast<size_t>(n));
        pos += 1 + static_cast<uint32_t>(n);
    }
    // The closing offset equals used. Whoever changes used must move it too, or the last slot's
    // size comes out wrong.
    offsets[schema->num_fids] = static_cast<uint16_t>(pos);
    used = pos;
    int sn = 0;
    const char* st = rec_msg_stale(fmsg, &sn);
    if (st) stale_descr = rec_text_make(st, sn);
    // Permissions enter an image here or by copying another image; apply does not take them from
    // later messages.
    if (fmsg.is_permissioned()) {
        int pn = 0;
        const char* p = fmsg.get_permissions(&pn);
        permissions = rec_text_make(p, pn);
    }
    // The message an image is built from counts as its first update.
    num_apply_upds = 1;
    return RT_NO_ERROR;
}

// Takes its own schema reference and the same capacity as the source, so the spare room is kept,
// but copies just the used bytes. If an allocation throws, the destructor will not run, hence the
// explicit free_content.
RT_RecordInternal::RT_RecordInternal(const RT_RecordInternal& other) {
    add_to_counter(num_copy_constructions, 1);
    schema = SchemaDB::duplicate(other.schema);
    try {
        offsets = alloc_block(schema->num_fids, other.cap);
        std::memcpy(offsets, other.offsets, (schema->num_fids + 1u) * sizeof(uint16_t));
        std::memcpy(data(), other.data(), other.used);
        stale_descr = rec_text_copy(other.stale_descr);
        permissions = rec_text_copy(other.permissions);
    } catch (...) {
        free_content();
        throw;
    }
    cap = other.cap;
    used = other.used;
    key_size = other.key_size;
    std::memcpy(key_prefix, other.key_prefix, sizeof key_prefix);
    num_apply_upds = other.num_apply_upds;
    hash = other.hash;
}

// Builds the full copy before touching this image, so an exception leaves it unchanged. After the
// swap the old block, texts and schema reference leave with the local copy.
RT_RecordInternal& RT_RecordInternal::operator=(const RT_RecordInternal& other) {
    if (this != &other) {
        RT_RecordInternal copy(other);
        swap(copy);
    }
    return *this;
}

RT_RecordInternal::~RT_RecordInternal() { free_content(); }

// Works on a partly built image as well, since free ignores null and the schema is tested. The
// pointers are reset so that a second call does nothing.
void RT_RecordInternal::free_content() {
    std::free(offsets);
    std::free(stale_descr);
    std::free(permissions);
    if (schema) SchemaDB::release(schema);
    offsets = nullptr;
    stale_descr = permissions = nullptr;
    schema = nullptr;
}

// Needs the key in the block and key_size set. A key shorter than the prefix is padded with zeros,
// so equal short keys give equal prefixes; a longer one is cut.
void RT_RecordInternal::fill_key_prefix() {
    std::memset(key_prefix, 0, sizeof key_prefix);
    std::memcpy(key_prefix, data(), std::min<size_t>(key_size, sizeof key_prefix));
}

// Exchanges pointers and not bytes, so it allocates nothing and cannot fail halfway. A new member
// of the image has to be added here, or assignment would leave it behind.
void RT_RecordInternal::swap(RT_RecordInternal& o) {
    std::swap(schema, o.schema);
    std::swap(cap, o.cap);
    std::swap(used, o.used);
    std::swap(hash, o.hash);
    std::swap(num_apply_upds, o.num_apply_upds);
    std::swap(key_size, o.key_size);
    std::swap(key_prefix, o.key_prefix);
    std::swap(flags, o.flags);
    std::swap(offsets, o.offsets);
    std::swap(stale_descr, o.stale_descr);
    std::swap(permissions, o.permissions);
}

// A null result means the fid is not in the schema; an empty field gives a non-null pointer and
// size 0. The pointer leads into the image's block and stops being valid when a set moves slots or
// an expansion replaces the block.
const char* RT_RecordInternal::get(int fid, int* value_size) const {
    int pos = schema->find(fid);
    if (pos < 0) {
        if (value_size) *value_size = 0;
        return nullptr;
    }
    const char* p = data() + offsets[pos];
    // Read as unsigned because plain char may be signed: a length of 200 would otherwise come back
    // as -56.
    if (value_size) *value_size = static_cast<uint8_t>(*p);
    return p + 1;
}

const char* RT_RecordInternal::get_by_idx(int idx, int* fid, int* value_size) const {
    if (idx < 0 || idx >= schema->num_fids) {
        if (fid) *fid = 0;
        if (value_size) *value_size = 0;
        return nullptr;
    }
    const char* p = data() + offsets[idx];
    if (fid) *fid = schema->fids[idx];
    if (value_size) *value_size = static_cast<uint8_t>(*p);
    return p + 1;
}

// Slots grow but do not shrink: a shorter value changes the length byte and leaves the rest of the
// slot as room for later. All refusals come before the first change to the image.
rt_errno RT_RecordInternal::set(int fid, const char* value, int value_size) {
    if (value_size < 0 || (value == nullptr && value_size > 0)) return RT_E_INVAL;
    if (value_size > MAX_VALUE_SIZE) return RT_E_LIMIT;
    int pos = schema->find(fid);
    if (pos < 0) return RT_E_NOT_FOUND;
    const unsigned slot = slot_size(pos);
    const unsigned want = static_cast<unsigned>(value_size) + 1;
    char copy[MAX_VALUE_SIZE];
    if (want > slot) {
        const uint32_t need = want - slot;
        if (used + need > MAX_IMAGE_SIZE) {
            VORN_WARN("Record value refused: key and fields would take "
                      << used + need << " bytes, more than 65535; fid: " << fid);
            return RT_E_LIMIT;
        }
        // The value may lie in this image, which moves below.
        if (value_size) value = static_cast<const char*>(std::memcpy(copy, value, want - 1));
        add_to_counter(num_field_expansions, 1);
        add_to_counter(size_field_expansions, need);
        // A 6-byte value for a 4-byte slot needs 7 - 4 = 3 more bytes. With used 16 and cap 17
        // that makes 19, so the block grows by 3 + 8 = 11 and cap becomes 28. If realloc fails,
        // the old block is still valid and offsets still points to it.
        if (used + need > cap) {
            const uint32_t grow = need + 8;
            const size_t head = (schema->num_fids + 1u) * sizeof(uint16_t);
            void* b = std::realloc(offsets, head + cap + grow);
            if (!b) throw std::bad_alloc();
            offsets = static_cast<uint16_t*>(b);
            cap += grow;
            add_to_counter(num_capacity_expansions, 1);
            add_to_counter(size_capacity_expansions, grow);
        }
        // Opens the gap right behind the slot: the bytes of all later slots move up by need, then
        // their offsets and the closing one follow. The old end must be read before the offsets
        // change. The slot's own offset stays.
        const uint32_t after = offsets[pos + 1];
        std::memmove(data() + after + need, data() + after, used - after);
        used += need;
        for (int i = pos + 1; i <= schema->num_fids; ++i)
            offsets[i] = static_cast<uint16_t>(offsets[i] + need);
    }
    char* p = data() + offsets[pos];
    p[0] = static_cast<char>(value_size);
    // When the slot did not grow, value was not copied aside and may overlap this very slot, so
    // memmove is needed and not memcpy.
    if (value_size) std::memmove(p + 1, value, static_cast<size_t>(value_size));
    return RT_NO_ERROR;
}

// Returns 1 when the stored value is already the same, 0 when it was changed, -1 when the fid is
// not in the schema, and otherwise the error code from set.
int RT_RecordInternal::check_and_set(int fid, const char* value, int value_size) {
    int n = 0;
    const char* cur = get(fid, &n);
    if (!cur) return -1;
    if (n == value_size && (n == 0 || std::memcmp(cur, value, static_cast<size_t>(n)) == 0))
        return 1;
    rt_errno e = set(fid, value, value_size);
    return e == RT_NO_ERROR ? 0 : e;
}

void RT_RecordInternal::set_stale(bool is_stale, const char* rsn, int rsn_sz) {
    // The new text is made before the old one is freed, so rsn may point into the current text,
    // and a failed allocation leaves the old state standing.
    uint8_t* t = is_stale ? rec_text_make(rsn, rsn_sz) : nullptr;
    std::free(stale_descr);
    stale_descr = t;
}

bool RT_RecordInternal::expand(const RT_Message& fmsg) {
    rt_errno why = RT_NO_ERROR;
    return try_expand(fmsg, &why) == Expansion::done;
}

// Builds a new block for the joined schema and gives up the old one at the very end, so each exit
// before that leaves the image as it was. Done means the message's values are already in; capped
// means the caller may still apply the known fields; refused carries its reason in *why.
RT_RecordInternal::Expansion RT_RecordInternal::try_expand(const RT_Message& fmsg, rt_errno* why) {
    std::vector<unsigned short> fids = rec_msg_fids(fmsg);
    const SchemaEntry* ns = nullptr;
    try {
        ns = SchemaDB::expand(schema, static_cast<int>(fids.size()), fids.data());
    } catch (const std::runtime_error& e) {
        VORN_WARN("Can not expand record: " << e.what());
        *why = RT_E_SHUTDOWN;
        return Expansion::refused;
    }
    // The new schema arrives with a reference held for this image, so each path that does not keep
    // it must release it. Reaching MAX_FIDS already counts as capped, not just passing it.
    if (ns->num_fids >= SchemaEntry::MAX_FIDS) {
        SchemaDB::release(ns);
        VORN_WARN("Can not expand record, field_count exceeds 255 Current rec:" << *this
                                                                                << " Msg:" << fmsg);
        return Expansion::capped;
    }
    // Adds up only the extra room: a new 9-byte field costs 10, and a known slot of 4 bytes that
    // must take a 6-byte value costs 3, so growth is 13 and ncap is cap + 13 + 1. Known slots that
    // are large enough cost nothing.
    uint32_t growth = 0;
    for (unsigned i = 0; i < ns->num_fids; ++i) {
        int n = 0;
        if (!fmsg.get(ns->fids[i], &n)) continue;
        const int old = schema->find(ns->fids[i]);
        const unsigned want = static_cast<unsigned>(n) + 1;
        if (old < 0)
            growth += want;
        else if (slot_size(old) < want)
            growth += want - slot_size(old);
    }
    if (used + growth > MAX_IMAGE_SIZE) {
        SchemaDB::release(ns);
        rec_warn_size("expansion", fmsg, used + growth);
        *why = RT_E_LIMIT;
        return Expansion::refused;
    }
    const uint32_t ncap = cap + growth + growth / 8;
    uint16_t* noff = nullptr;
    try {
        noff = alloc_block(ns->num_fids, ncap);
    } catch (...) {
        SchemaDB::release(ns);
        throw;
    }
    char* ndata = reinterpret_cast<char*>(noff + ns->num_fids + 1);
    std::memcpy(ndata, data(), key_size);
    uint32_t pos = key_size;
    for (unsigned i = 0; i < ns->num_fids; ++i) {
        noff[i] = static_cast<uint16_t>(pos);
        const int old = schema->find(ns->fids[i]);
        int n = 0;
        const char* v = fmsg.get(ns->fids[i], &n);
        if (v) {
            // The slot keeps its old size if that was larger, so room gained earlier survives the
            // move to the new schema.
            const unsigned slot =
                std::max(static_cast<unsigned>(n) + 1, old < 0 ? 0u : slot_size(old));
            ndata[pos] = static_cast<char>(n);
            if (n) std::memcpy(ndata + pos + 1, v, static_cast<size_t>(n));
            pos += slot;
        } else {
            // A fid without a value in the message must come from the old schema, so old is a
            // valid position here. The slot is copied whole, spare bytes included.
            std::memcpy(ndata + pos, data() + offsets[old], slot_size(old));
            pos += slot_size(old);
        }
    }
    noff[ns->num_fids] = static_cast<uint16_t>(pos);
    // From here on nothing can fail. The old block and schema were read until now and can go;
    // schema, offsets, used and cap must change together because the data's start depends on the
    // schema's field count.
    std::free(offsets);
    SchemaDB::release(schema);
    schema = ns;
    offsets = noff;
    used = pos;
    cap = ncap;
    return Expansion::done;
}

// Error or stale text is replaced by each applied update, and a message with neither flag clears
// it. Without do_expand, fields missing from the schema are left out and the others are still
// applied.
rt_errno RT_RecordInternal::apply(const RT_Message& fmsg, bool do_expand) {
    int sn = 0;
    const char* st = rec_msg_stale(fmsg, &sn);
    // The message's fields are read straight from its storage, each once:
    // the first pass finds every field's slot and the room the update needs,
    // the second writes the values into the slots it found.
    const RT_MessageRep& m = *fmsg.get_rep();
    const int count = m.num_fids;
    const unsigned char* values = m.data.data();
    int16_t slots[RT_MessageRep::MAX_FIDS_PER_MSG];
    bool missing = false;
    uint32_t growth = 0;
    for (int i = 0; i < count; ++i) {
        const int pos = schema->find(m.fids[i]);
        slots[i] = static_cast<int16_t>(pos);
        // The offset leads to the field's length byte, so the slot needs that byte plus its value.
        const unsigned want = 1u + values[m.offsets[i]];
        if (pos < 0)
            missing = true;
        else if (want > slot_size(pos))
            growth += want - slot_size(pos);
    }
    if (missing && do_expand) {
        add_to_counter(num_schema_expansions, 1);
        rt_errno why = RT_NO_ERROR;
        Expansion x = try_expand(fmsg, &why);
        if (x == Expansion::refused) return why;
        // try_expand has written the values too, so just the stale text and the update count
        // remain. A capped expansion falls through instead: growth covers the known fields, and
        // the missing ones are skipped below.
        if (x == Expansion::done) {
            set_stale(st != nullptr, st, sn);
            ++num_apply_upds;
            return RT_NO_ERROR;
        }
    }
    // The last check before the image changes. With used 65530 and growth 10 the total of 65540 is
    // refused, and neither the stale text nor the update count is touched.
    if (used + growth > MAX_IMAGE_SIZE) {
        rec_warn_size("update", fmsg, used + growth);
        return RT_E_LIMIT;
    }
    set_stale(st != nullptr, st, sn);
    ++num_apply_upds;
    // Slot numbers stay valid while a growing slot moves the ones after it.
    for (int i = 0; i < count; ++i) {
        const int pos = slots[i];
        if (pos < 0) continue;  // not in the schema: left out
        const unsigned char* v = values + m.offsets[i];
        const unsigned want = 1u + v[0];
        // A value that fits is written straight over its slot. Otherwise set makes room and moves
        // the later slots, which is why offsets[pos] is read afresh for each field. The room was
        // checked above for the whole update, so the result of set is not looked at.
        if (want <= slot_size(pos))
            rec_copy_field(data() + offsets[pos], v, want);  // length byte and value
        else
            set(m.fids[i], reinterpret_cast<const char*>(v + 1), v[0]);
    }
    return RT_NO_ERROR;
}

// The image keeps one text for both error and stale, so an image made from an error message is
// written out as stale with the error text as its reason.
void RT_RecordInternal::to_message(RT_Message* msg) const {
    msg->set_key(data(), key_size);
    if (permissions)
        msg->set_permissions(reinterpret_cast<const char*>(permissions + 1), permissions[0]);
    if (stale_descr)
        msg->set_stale(true, reinterpret_cast<const char*>(stale_descr + 1), stale_descr[0]);
    for (int i = 0; i < schema->num_fids; ++i) {
        int fid = 0, n = 0;
        const char* v = get_by_idx(i, &fid, &n);
        msg->append(fid, v, n);
    }
    msg->set_complete(true);
    msg->set_response_flag(true);
}

std::ostream& operator<<(std::ostream& os, const RT_RecordInternal& rec) {
    os << "R: key(" << rec.key_size << "): ";
    os.write(rec.key(), rec.key_size);
    os << " upds: " << rec.num_apply_upds << " num_fids: " << rec.schema->num_fids
       << " schema:" << rec.schema->m_schema_id << "/" << rec.schema->m_ref_count
       << " used: " << rec.used << "/" << rec.cap << "\n";
    const RT_FieldMap* map = RT_FieldMap::get_default();
    for (int i = 0; i < rec.count(); ++i) {
        int fid = 0, n = 0;
        const char* v = rec.get_by_idx(i, &fid, &n);
        os << (map ? map->get_name(fid, "????") : "{NOMAP}") << "[" << fid << "]"
           << " Val=";
        os.write(v, n);
        os << " Size=" << n << "\n";
    }
    return os;
}

// ---- the handle ----

RT_Record::RT_Record() : cache(nullptr), rec(nullptr), msg(nullptr) {}

// A refused message leaves the handle empty; the constructor reports nothing itself, so callers
// can tell by looking at the content.
RT_Record::RT_Record(const RT_Message& apply_msg) : RT_Record() {
    std::unique_ptr<RT_RecordInternal> r;
    if (RT_RecordInternal::create(apply_msg, &r) == RT_NO_ERROR) rec = r.release();
}

// The copy is not bound to a cache, even when other is: it owns its own image and holds no lock. A
// message is turned into an image on the way.
RT_Record::RT_Record(const RT_Record& other) : RT_Record() {
    if (other.msg) {
        std::unique_ptr<RT_RecordInternal> r;
        if (RT_RecordInternal::create(*other.msg, &r) == RT_NO_ERROR) rec = r.release();
    } else if (other.rec) {
        rec = new RT_RecordInternal(*other.rec);
    }
}

// Binds to a cache that must already be locked: no lock is taken here, but drop will unlock it.
// The record stays the cache's property.
RT_Record::RT_Record(RT_RecordOwner* c, RT_RecordInternal* r) : cache(c), rec(r), msg(nullptr) {}

// The copy is made first, so a refusal or an exception leaves this handle as it was. Assigning an
// empty handle empties an unbound one, while a bound one keeps its record and its lock.
RT_Record& RT_Record::operator=(const RT_Record& other) {
    if (this == &other) return *this;
    std::unique_ptr<RT_RecordInternal> copy;
    if (other.msg) {
        if (RT_RecordInternal::create(*other.msg, &copy) != RT_NO_ERROR) return *this;
    } else if (other.rec) {
        copy.reset(new RT_RecordInternal(*other.rec));
    } else {
        if (!cache) drop();
        return *this;
    }
    if (cache) {
        // The swap changes the record's key and hash, so it is unlinked while the old ones still
        // hold and linked again under the new ones. The record object itself stays at its address.
        cache->unlink(rec);
        rec->swap(*copy);
        cache->link(rec);
    } else if (rec) {
        rec->swap(*copy);
    } else {
        delete msg;
        msg = nullptr;
        rec = copy.release();
    }
    return *this;
}

RT_Record::~RT_Record() { drop(); }

void RT_Record::clear() { drop(); }

// A bound handle gives back the lock and leaves the record to the cache; an unbound one deletes
// what it owns. All three pointers end up null, so the destructor may safely follow a clear.
void RT_Record::drop() {
    if (cache) {
        cache->unlock();
    } else {
        delete rec;
        delete msg;
    }
    cache = nullptr;
    rec = nullptr;
    msg = nullptr;
}

// A bound handle moves to another record under the lock it already holds. If the key is not found,
// the lock is released and the handle is empty and unbound, so a further reset would start a
// message instead.
bool RT_Record::reset(const char* key, int key_sz) {
    if (cache) {
        RT_RecordInternal* r = cache->find_locked(key, key_sz);
        if (r) {
            rec = r;
            return true;
        }
        drop();
        return false;
    }
    // The key may lie in what is dropped or cleared below (the handle's own
    // key, for one).
    std::string copy;
    if (key != nullptr && key_sz > 0) {
        copy.assign(key, static_cast<size_t>(key_sz));
        key = copy.data();
    }
    if (msg) {
        msg->clear();
    } else {
        delete rec;
        rec = nullptr;
        msg = new RT_Message;
    }
    msg->set_key(key, key_sz);
    return true;
}

// Takes ownership of the message, which must therefore be deletable with delete. Without the early
// return, drop would delete the very message being adopted. A null pointer just empties the
// handle.
void RT_Record::adopt(RT_Message* owned_msg) {
    if (owned_msg != nullptr && owned_msg == msg) return;  // already this handle's
    drop();
    msg = owned_msg;
}

// Swaps the handle's message for an image of it. The old message is passed to *gone and not
// deleted, so the caller decides how long it lives. On a refusal the handle keeps its message.
rt_errno RT_Record::message_to_image(std::unique_ptr<RT_Message>* gone) {
    std::unique_ptr<RT_RecordInternal> r;
    rt_errno e = RT_RecordInternal::create(*msg, &r);
    if (e != RT_NO_ERROR) return e;
    gone->reset(msg);
    msg = nullptr;
    rec = r.release();
    return RT_NO_ERROR;
}

// An empty handle gives an empty string and size 0, not null, unlike the field getters below.
const char* RT_Record::get_key(int* key_size) const {
    if (msg) return msg->get_key(key_size);
    if (key_size) *key_size = rec ? rec->key_size : 0;
    return rec ? rec->key() : "";
}

const char* RT_Record::get(int fid, int* value_size) const {
    if (msg) return msg->get(fid, value_size);
    if (rec) return rec->get(fid, value_size);
    if (value_size) *value_size = 0;
    return nullptr;
}

const char* RT_Record::get_by_idx(int idx, int* fid, int* val_size) const {
    if (msg) return msg->get_by_idx(idx, fid, val_size);
    if (rec) return rec->get_by_idx(idx, fid, val_size);
    if (fid) *fid = 0;
    if (val_size) *val_size = 0;
    return nullptr;
}

int RT_Record::count() const { return msg ? msg->count() : rec ? rec->count() : 0; }

bool RT_Record::exists(int fid) const {
    return msg ? msg->exists(fid) : rec ? rec->exists(fid) : false;
}

rt_errno RT_Record::set(int fid, const char* value, int value_size) {
    if (msg) return msg->set(fid, value, value_size);
    if (rec) return rec->set(fid, value, value_size);
    return RT_E_NOT_FOUND;
}

int RT_Record::check_and_set(int fid, const char* value, int value_size) {
    // A message is set without comparing, so the result is whatever its set returns and an equal
    // value is not singled out.
    if (msg) return msg->set(fid, value, value_size);
    if (rec) return rec->check_and_set(fid, value, value_size);
    return -1;
}

// An empty handle becomes an image of the message, with an update count of 1. A handle holding a
// message first turns that into an image and then applies the update, which makes the count 2. The
// image stays even if that second step is refused.
rt_errno RT_Record::apply(const RT_Message& apply_msg, bool expand_record) {
    if (!msg && !rec) {
        std::unique_ptr<RT_RecordInternal> r;
        rt_errno e = RT_RecordInternal::create(apply_msg, &r);
        if (e == RT_NO_ERROR) rec = r.release();
        return e;
    }
    // The update may be the handle's own message (its adopter kept the
    // pointer): that message goes only once it has been applied.
    std::unique_ptr<RT_Message> gone;
    if (msg) {
        rt_errno e = message_to_image(&gone);
        if (e != RT_NO_ERROR) return e;
    }
    return rec->apply(apply_msg, expand_record);
}

void RT_Record::set_stale(bool stale, const char* stale_rsn, int rsn_sz) {
    if (msg)
        msg->set_stale(stale, stale_rsn, rsn_sz);
    else if (rec)
        rec->set_stale(stale, stale_rsn, rsn_sz);
}

bool RT_Record::is_stale() const {
    // For an image the text pointer is the flag: a stale record without a reason has an empty
    // text, not a null one.
    return msg ? msg->is_stale() : rec ? rec->stale_descr != nullptr : false;
}

bool RT_Record::is_permissioned() const {
    return msg ? msg->is_permissioned() : rec ? rec->permissions != nullptr : false;
}

const char* RT_Record::get_permissions(int* value_size) const {
    if (msg) return msg->get_permissions(value_size);
    // Passing null for an empty handle lets text_of answer both cases, no record and no
    // permissions, with null and size 0.
    return RT_RecordInternal::text_of(rec ? rec->permissions : nullptr, value_size);
}

const char* RT_Record::get_stale_reason(int* value_size) const {
    if (msg) return msg->get_stale_reason(value_size);
    return RT_RecordInternal::text_of(rec ? rec->stale_descr : nullptr, value_size);
}

RT_Field RT_Record::get_key() const {
    int n = 0;
    const char* p = get_key(&n);
    return RT_Field(p, n);
}

RT_Field RT_Record::get(int fid) const {
    int n = 0;
    const char* p = get(fid, &n);
    return RT_Field(p, n);
}

RT_FidField RT_Record::get_by_idx(int idx) const {
    RT_FidField f;
    // The three-argument overload fills fid and size while its result becomes the pointer. For an
    // empty handle, or an index outside an image, that gives fid 0, size 0 and null.
    f.data.ptr = get_by_idx(idx, &f.fid, &f.data.size);
    return f;
}

RT_Field RT_Record::get_permissions() const {
    int n = 0;
    const char* p = get_permissions(&n);
    return RT_Field(p, n);
}

RT_Field RT_Record::get_stale_reason() const {
    int n = 0;
    const char* p = get_stale_reason(&n);
    return RT_Field(p, n);
}

}  // namespace vorn
