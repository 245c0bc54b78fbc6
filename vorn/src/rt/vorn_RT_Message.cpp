// vorn_RT_Message: record messages: field storage with its slot index and
// bloom filter, the wire body codec, the text form and the number
// conversions of field values.
//
// Threads: a message belongs to one thread at a time; nothing here is shared
// except the read of the default field map in the printer. Must not: write
// past the 254-entry field arrays or let a 16-bit length wrap (every setter
// and the body reader check the limits before they change anything).
#include "vorn/rt/vorn_RT_Message.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>

#include "ByteCoding.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_FieldMap.h"
#include "vorn/rt/vorn_RT_MessageRep.h"
#include "vorn/text/vorn_HexDump.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

namespace {

using detail::load_be;
using detail::load_le;
using detail::store_be;
using detail::store_le;

// The fixed part of a body: tag, flags, marker, key length, block length,
// field count.
constexpr unsigned MSG_BODY_FIXED_SIZE = 11;
// Sits at byte 5, between the flags and the key length; msg_check_body takes it together with the
// tag and flags in its first six-byte read.
constexpr uint8_t MSG_BODY_MARKER = 0x66;

// Checks a text's length against its 16-bit wire length.
rt_errno msg_check_text(const char* p, int len) {
    // A null pointer with length 0 passes and counts as an empty text; null with any other length
    // does not.
    if (len < 0 || (p == nullptr && len != 0)) return RT_E_INVAL;
    if (len > RT_MessageRep::MAX_TEXT_SIZE) return RT_E_LIMIT;
    return RT_NO_ERROR;
}

// Checks a setter's text and keeps the outcome in the storage; a refused
// text changes nothing and is logged, and serialize refuses the message
// until the text is set again.
bool msg_accept_text(RT_MessageRep& r, RT_MessageRep::TextSlot slot, const char* setter,
                     const char* p, int len) {
    const rt_errno e = msg_check_text(p, len);
    // Stored on success too, so an accepted text clears the refusal an earlier call left in the
    // same slot.
    r.refused[slot] = e;
    if (e == RT_NO_ERROR) return true;
    VORN_ERROR("RT_Message::" << setter << " refused a text of length " << len
                              << (e == RT_E_LIMIT ? " or more" : "") << " e:" << e
                              << "; the message cannot be sent until it is set again");
    return false;
}

// Counts at most one byte past the limit. That is enough for msg_check_text to tell a text that
// just fits from one that is too long, and it bounds the scan of a huge string. Null counts as
// empty.
int msg_c_len(const char* p) {
    return p ? static_cast<int>(::strnlen(p, RT_MessageRep::MAX_TEXT_SIZE + 1)) : 0;
}

// The flag decides, not the string: a text whose flag is off may still be stored but reads as
// empty. The pointer leads into the stored string and lasts only until that text changes.
const char* msg_text_or_empty(const std::string& s, bool present, int* len) {
    if (len) *len = present ? static_cast<int>(s.size()) : 0;
    return present ? s.data() : "";
}

// Seconds go in the upper 32 bits and microseconds in the lower, so stamps compare in time order
// but their difference is not a plain microsecond count. Example: 2 s and 5 us give 2 * 2^32 + 5 =
// 8589934597. A failed clock read gives 0.
uint64_t msg_wall_clock_stamp() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    return (static_cast<uint64_t>(tv.tv_sec) << 32) | static_cast<uint64_t>(tv.tv_usec);
}

// Reads a body from the front of a bounded input; the first read that would
// pass the end stops the reader and records how far the lengths reached.
class MsgBodyReader {
public:
    MsgBodyReader(const uint8_t* src, unsigned len) : m_src(src), m_len(len) {}

    bool take(size_t n, const uint8_t** at) {
        // Compares with the bytes left instead of adding to the position, so a large n cannot wrap
        // the test; m_pos never exceeds m_len, which keeps the subtraction valid.
        if (n > m_len - m_pos) {
            m_reached = m_pos + n;
            return false;
        }
        *at = m_src + m_pos;
        m_pos += n;
        return true;
    }
    bool take_u16(unsigned* v) {
        const uint8_t* at;
        if (!take(2, &at)) return false;
        *v = load_be<2>(at);
        return true;
    }
    // A 16-bit length and that many bytes.
    bool take_text(const uint8_t** at, unsigned* n) { return take_u16(n) && take(*n, at); }
    size_t pos() const { return m_pos; }
    // Meaningful only after a failed take: the position where the refused read would have ended.
    size_t reached() const { return m_reached; }

private:
    const uint8_t* m_src;
    size_t m_len;
    size_t m_pos = 0;
    size_t m_reached = 0;
};

// Where the parts of a body lie, found by the checking pass.
struct MsgBodySpans {
    int32_t tag = 0;
    uint8_t flags = 0;
    int16_t code = 0;
    const uint8_t* text_at[4] = {};  // key, error text, stale reason, permissions
    // Lengths stay 0 for sections whose flag is off, and deserialize relies on that to clear the
    // matching texts.
    unsigned text_len[4] = {};
    unsigned count = 0;
    const uint8_t* ids = nullptr;
    const uint8_t* data = nullptr;
    unsigned data_len = 0;
};

// Checks a whole body and finds its parts without changing anything; a
// refusal is logged with what was wrong and the dump of the input, except
// a field count that the field data does not bear out.
rt_errno msg_check_body(const uint8_t* in, unsigned len, MsgBodySpans* b) {
    MsgBodyReader rd(in, len);
    const uint8_t* at = nullptr;
    unsigned block = 0;
    // Four bytes of tag, one of flags, one of marker.
    bool ok = rd.take(6, &at);
    if (ok) {
        b->tag = static_cast<int32_t>(load_be<4>(at));
        b->flags = at[4];
        ok = rd.take_text(&b->text_at[0], &b->text_len[0]);
    }
    // The optional sections carry no identifiers of their own; only the flags and this fixed order
    // (error, stale reason, permissions) tell them apart. serialize must write them in the same
    // order.
    if (ok && (b->flags & RT_Message::MSG_ERROR)) {
        ok = rd.take(2, &at);
        if (ok) {
            // Goes through a signed 16-bit type so that a negative code keeps its sign.
            b->code = static_cast<int16_t>(load_be<2>(at));
            ok = rd.take_text(&b->text_at[1], &b->text_len[1]);
        }
    }
    if (ok && (b->flags & RT_Message::MSG_STALE))
        ok = rd.take_text(&b->text_at[2], &b->text_len[2]);
    if (ok && (b->flags & RT_Message::MSG_PERMISSIONS_SET))
        ok = rd.take_text(&b->text_at[3], &b->text_len[3]);
    if (ok) ok = rd.take_u16(&block);
    // Even a message without fields has a block of 1, the field count byte, so 0 can never be
    // valid and at[0] below always exists.
    if (ok && block == 0) {
        VORN_ERROR("msg deserialzation data_len == 0 for msg: " << hex_dump(in, len));
        return RT_E_PROTOCOL;
    }
    // Takes the whole block at once; from here on the ids and values only need checking against
    // the block length, not against the input.
    if (ok) ok = rd.take(block, &at);
    if (!ok) {
        VORN_ERROR("Parse overflow! " << rd.reached() << " > " << len
                                      << " Buf: " << hex_dump(in, len));
        return RT_E_PROTOCOL;
    }
    const unsigned n = at[0];
    // The count is one byte and could say 255, one more than the field arrays hold.
    if (n > RT_MessageRep::MAX_FIDS_PER_MSG) {
        VORN_ERROR("msg deserialization field count " << n << " > "
                                                      << RT_MessageRep::MAX_FIDS_PER_MSG
                                                      << " for msg: " << hex_dump(in, len));
        return RT_E_PROTOCOL;
    }
    // One count byte plus two bytes per id must fit: 3 fields need a block of at least 7. The
    // subtraction for data_len below would wrap without this test.
    if (block < 1 + 2 * n) {
        VORN_ERROR("msg deserialzation data_len == 0 for msg: " << hex_dump(in, len));
        return RT_E_PROTOCOL;
    }
    b->count = n;
    b->ids = at + 1;
    b->data = b->ids + 2 * n;
    b->data_len = block - 1 - 2 * n;
    // Exactly n fields must end exactly at the end of the data; a body where
    // they disagree is refused without a line.
    unsigned off = 0, i = 0;
    // Each field is a length byte followed by its value. With n = 2 and data 02 41 42 00, off goes
    // 0, 3, 4 and ends on data_len 4. The bound on off protects the read of the length byte; a
    // last value that claims too much leaves off past data_len and fails the next test.
    for (; i < n && off < b->data_len; ++i) off += 1 + b->data[off];
    if (i != n || off != b->data_len) return RT_E_PROTOCOL;
    // Bytes left behind the block refuse the body too, so callers must pass the exact body length.
    if (rd.pos() < len) {
        VORN_WARN("Parse underflow! " << rd.pos() << " < " << len << " Buf: " << hex_dump(in, len));
        return RT_E_PROTOCOL;
    }
    return RT_NO_ERROR;
}

}  // namespace

// ---- storage ---------------------------------------------------------------

RT_MessageRep::RT_MessageRep() : data(DEF_DATA_SIZE) {
    offsets[0] = 0;
    std::memset(hash_idx, NO_SLOT, sizeof hash_idx);
}

// Tries the index slot, then the bloom filter, then a scan. append lets an id occur more than
// once: the slot then leads to the one appended last, while the scan returns the first.
int RT_MessageRep::find(int fid) const {
    const int slot = hash_idx[fid & HASH_MASK];
    // Both tests are needed: a slot may be left from an erased or cleared field, or may have been
    // taken over by another id with the same masked bits.
    if (slot < num_fids && fids[slot] == fid) return slot;
    // A clear bit proves the id absent; a set bit proves nothing, since ids 64 apart share one (5
    // and 69 both use bit 5).
    if (num_fids == 0 || (bloom_filter & (uint64_t{1} << (fid & 63))) == 0) return -1;
    for (int i = 0; i < num_fids; ++i)
        if (fids[i] == fid) return i;
    return -1;
}

// The caller must have checked the id, the length and the field count, and v must not point into
// data, which may move when room is reserved.
void RT_MessageRep::append_unchecked(int fid, const char* v, int len) {
    const int i = num_fids;
    hash_idx[fid & HASH_MASK] = static_cast<uint8_t>(i);
    fids[i] = static_cast<uint16_t>(fid);
    num_fids = i + 1;
    unsigned char* at = data.reserve_write(1 + static_cast<size_t>(len));
    at[0] = static_cast<unsigned char>(len);
    if (len != 0) std::memcpy(at + 1, v, static_cast<size_t>(len));
    data.commit_write(1 + static_cast<size_t>(len));
    // data_size counts only used bytes, whereas data.size() also includes the slack that set
    // leaves when it shortens a value in place. The wire sizes are built from data_size.
    data_size += 1 + static_cast<uint32_t>(len);
    // offsets holds one entry more than there are fields, the last being the end of the data. It
    // fits 16 bits: 254 fields of at most 1 + 255 bytes make 65024.
    offsets[i + 1] = static_cast<uint16_t>(data.size());
    bloom_filter |= uint64_t{1} << (fid & 63);
}

void RT_MessageRep::erase_at(int idx) {
    const unsigned a = area(idx);
    // Read before the move below, which overwrites this length byte with the next field.
    const unsigned value_len = data[offsets[idx]];
    const size_t tail = data.size() - offsets[idx + 1];
    if (tail != 0) std::memmove(data.data() + offsets[idx], data.data() + offsets[idx + 1], tail);
    data.resize(data.size() - a);
    --num_fids;
    // Shifts the later fields down and points their index slots at the new positions. With offsets
    // 0, 3, 7, 12, erasing field 1 has a = 4 and leaves 0, 3, 8. The bloom bit stays set, as
    // another id may share it; that costs at most a needless scan.
    for (int i = idx; i < num_fids; ++i) {
        fids[i] = fids[i + 1];
        offsets[i + 1] = static_cast<uint16_t>(offsets[i + 2] - a);
        hash_idx[fids[i] & HASH_MASK] = static_cast<uint8_t>(i);
    }
    // Needed when the last field is erased and the loop does not run; otherwise it repeats the
    // value the loop stored.
    offsets[num_fids] = static_cast<uint16_t>(data.size());
    // Gives back only the used bytes, while data shrank by the field's whole area, slack included.
    data_size -= 1 + value_len;
}

void RT_MessageRep::clear_fields() {
    // With a count of 0 every index slot fails the range test in find, so hash_idx needs no
    // wiping.
    num_fids = 0;
    data_size = 0;
    data.clear();
    bloom_filter = 0;
}

void RT_MessageRep::clear_texts() {
    key.clear();
    perms.clear();
    err_desc.clear();
    stale_reason.clear();
    for (rt_errno& e : refused) e = RT_NO_ERROR;
}

size_t RT_MessageRep::rep_freelist_size() { return 0; }

size_t RT_MessageRep::rep_freelist_total_size(bool) {
    VORN_WARN("RT_Message freeList is not maintained on Linux");
    return 0;
}

// ---- message ---------------------------------------------------------------

RT_Message::RT_Message() : RT_Message(nullptr) {}

// Takes ownership of rep: the destructor deletes it, so the caller must not delete it or hand it
// to a second message.
RT_Message::RT_Message(RT_MessageRep* rep)
    : mb_rep(rep ? rep : new RT_MessageRep()), tag(0), error(RT_NO_ERROR), flags(0) {}

// Allocates separate storage, so changes to either message do not reach the other.
RT_Message::RT_Message(const RT_Message& other)
    : mb_rep(new RT_MessageRep(*other.mb_rep)),
      tag(other.tag),
      error(other.error),
      flags(other.flags) {}

RT_Message& RT_Message::operator=(const RT_Message& other) {
    if (this != &other) {
        *mb_rep = *other.mb_rep;
        tag = other.tag;
        error = other.error;
        flags = other.flags;
    }
    return *this;
}

RT_Message::~RT_Message() { delete mb_rep; }

RT_Message& RT_Message::set_key(const char* k, int len) {
    if (msg_accept_text(*mb_rep, RT_MessageRep::TEXT_KEY, "set_key", k, len))
        mb_rep->key.assign(k ? k : "", static_cast<size_t>(len));
    return *this;
}

RT_Message& RT_Message::set_key(const char* k) { return set_key(k, msg_c_len(k)); }

RT_Message& RT_Message::set_permissions(const char* p, int len) {
    if (!msg_accept_text(*mb_rep, RT_MessageRep::TEXT_PERMS, "set_permissions", p, len))
        return *this;
    mb_rep->perms.assign(p ? p : "", static_cast<size_t>(len));
    // Empty permissions switch the flag off, and the section is then left out of the body
    // altogether.
    return set_flag(MSG_PERMISSIONS_SET, len != 0);
}

RT_Message& RT_Message::set_permissions(const char* p) { return set_permissions(p, msg_c_len(p)); }

RT_Message& RT_Message::set_stale(bool stale, const char* r, int len) {
    if (!stale) {
        // The reason is no longer carried, so a refused one no longer counts.
        mb_rep->refused[RT_MessageRep::TEXT_STALE] = RT_NO_ERROR;
        // The old reason stays in the storage, but get_stale_reason hides it while the flag is
        // off.
        return set_flag(MSG_STALE, false);
    }
    if (!msg_accept_text(*mb_rep, RT_MessageRep::TEXT_STALE, "set_stale", r, len)) return *this;
    mb_rep->stale_reason.assign(r ? r : "", static_cast<size_t>(len));
    return set_flag(MSG_STALE, true);
}

RT_Message& RT_Message::set_stale(bool stale, const char* r) {
    // Does not look at r when the flag is being cleared.
    return set_stale(stale, r, stale ? msg_c_len(r) : 0);
}

RT_Message& RT_Message::set_error(rt_errno e, const char* d, int len) {
    // Checked first, so a refused description leaves the error code and both flags as they were.
    if (!msg_accept_text(*mb_rep, RT_MessageRep::TEXT_ERROR, "set_error", d, len)) return *this;
    error = e;
    // Closes the message whatever the code is: with RT_NO_ERROR it ends up closed but without
    // MSG_ERROR, and the description reads as empty.
    set_flag(MSG_CLOSED, true);
    mb_rep->err_desc.assign(d ? d : "", static_cast<size_t>(len));
    return set_flag(MSG_ERROR, e != RT_NO_ERROR);
}

RT_Message& RT_Message::set_error(rt_errno e, const char* d) {
    return set_error(e, d, msg_c_len(d));
}

rt_errno RT_Message::text_refusal() const { return mb_rep->refusal(); }

const char* RT_Message::get_key(int* len) const {
    return msg_text_or_empty(mb_rep->key, true, len);
}

const char* RT_Message::get_permissions(int* len) const {
    return msg_text_or_empty(mb_rep->perms, is_permissioned(), len);
}

const char* RT_Message::get_stale_reason(int* len) const {
    return msg_text_or_empty(mb_rep->stale_reason, is_stale(), len);
}

const char* RT_Message::get_error_description(int* len) const {
    return msg_text_or_empty(mb_rep->err_desc, is_error(), len);
}

// Resets the header and texts, including any refusals; the fields stay until clear.
void RT_Message::reset() {
    tag = 0;
    flags = 0;
    error = RT_NO_ERROR;
    mb_rep->clear_texts();
}

void RT_Message::clear() {
    reset();
    mb_rep->clear_fields();
}

// Does not look for an existing field with the same id; set is the call that replaces.
rt_errno RT_Message::append(int fid, const char* v, int len) {
    if (fid < 0 || fid > RT_MessageRep::MAX_FID || len < 0 || (v == nullptr && len != 0))
        return RT_E_INVAL;
    if (len > RT_MessageRep::MAX_FID_VALUE_SZ ||
        mb_rep->num_fids >= RT_MessageRep::MAX_FIDS_PER_MSG)
        return RT_E_LIMIT;
    const unsigned char* b = mb_rep->data.data();
    // std::less_equal gives a defined order even for pointers into unrelated memory, which the
    // built-in operators do not promise.
    const std::less_equal<const void*> le;
    if (len != 0 && le(b, v) && le(v, b + mb_rep->data.size())) {
        // A value of this message itself: the data may move while it grows.
        const std::string value(v, static_cast<size_t>(len));
        mb_rep->append_unchecked(fid, value.data(), len);
    } else {
        mb_rep->append_unchecked(fid, v, len);
    }
    return RT_NO_ERROR;
}

rt_errno RT_Message::append(int fid, const char* v) { return append(fid, v, msg_c_len(v)); }

rt_errno RT_Message::set(int fid, const char* v, int len) {
    if (fid < 0 || fid > RT_MessageRep::MAX_FID || len < 0 || (v == nullptr && len != 0))
        return RT_E_INVAL;
    if (len > RT_MessageRep::MAX_FID_VALUE_SZ) return RT_E_LIMIT;
    RT_MessageRep& r = *mb_rep;
    const int i = r.find(fid);
    if (i < 0) return append(fid, v, len);
    // The area includes the length byte, so a value fits when it is shorter than the area: an area
    // of 6 takes up to 5 bytes. Writing 2 leaves 3 bytes of slack and all offsets unchanged, so a
    // later value of 5 still fits in place.
    if (static_cast<unsigned>(len) < r.area(i)) {
        unsigned char* at = r.data.data() + r.offsets[i];
        // Must come before the next line, because at[0] still holds the old length here.
        r.data_size = r.data_size - at[0] + static_cast<uint32_t>(len);
        at[0] = static_cast<unsigned char>(len);
        if (len != 0) std::memmove(at + 1, v, static_cast<size_t>(len));
        return RT_NO_ERROR;
    }
    // The value may live in this message: copy it before the field moves.
    const std::string value(v ? v : "", static_cast<size_t>(len));
    // The longer value goes to the end, so this field and those behind it change index. Erasing
    // first also keeps the count within its limit.
    r.erase_at(i);
    r.append_unchecked(fid, value.data(), len);
    return RT_NO_ERROR;
}

rt_errno RT_Message::set(int fid, const char* v) { return set(fid, v, msg_c_len(v)); }

void RT_Message::erase(int fid) {
    if (fid < 0 || fid > RT_MessageRep::MAX_FID) return;
    const int i = mb_rep->find(fid);
    if (i >= 0) mb_rep->erase_at(i);
}

// Null means absent; a field with an empty value returns a non-null pointer and length 0. Values
// are not null-terminated, and the pointer holds only until the fields change.
const char* RT_Message::get(int fid, int* len) const {
    const int i = (fid < 0 || fid > RT_MessageRep::MAX_FID) ? -1 : mb_rep->find(fid);
    if (i < 0) {
        if (len) *len = 0;
        return nullptr;
    }
    const unsigned char* at = mb_rep->data.data() + mb_rep->offsets[i];
    if (len) *len = at[0];
    return reinterpret_cast<const char*>(at + 1);
}

bool RT_Message::exists(int fid) const { return get(fid, nullptr) != nullptr; }

int RT_Message::count() const { return mb_rep->num_fids; }

// Indexes follow storage order and shift after an erase or a set that moves a field, so do not
// keep them across such calls.
const char* RT_Message::get_by_idx(int idx, int* fid, int* len) const {
    if (idx < 0 || idx >= mb_rep->num_fids) {
        if (fid) *fid = 0;
        if (len) *len = 0;
        return nullptr;
    }
    const unsigned char* at = mb_rep->data.data() + mb_rep->offsets[idx];
    if (fid) *fid = mb_rep->fids[idx];
    if (len) *len = at[0];
    return reinterpret_cast<const char*>(at + 1);
}

// Set when deserialize accepts a body; reset and clear leave it alone.
uint64_t RT_Message::get_msg_time() const { return mb_rep->m_msg_time; }

// ---- wire body -------------------------------------------------------------

unsigned RT_Message::size() const {
    const RT_MessageRep& r = *mb_rep;
    unsigned n = MSG_BODY_FIXED_SIZE + static_cast<unsigned>(r.key.size()) +
                 2 * static_cast<unsigned>(r.num_fids) + r.data_size;
    // Two bytes of error code and two of text length; the other optional sections have only the
    // length.
    if (flags & MSG_ERROR) n += static_cast<unsigned>(r.err_desc.size()) + 4;
    if (flags & MSG_STALE) n += static_cast<unsigned>(r.stale_reason.size()) + 2;
    if (flags & MSG_PERMISSIONS_SET) n += static_cast<unsigned>(r.perms.size()) + 2;
    return n;
}

namespace {

// Returns the place for the next part. The setters' length limit keeps the size within its 16-bit
// field.
uint8_t* msg_put_text(uint8_t* out, const std::string& s) {
    store_be<2>(out, static_cast<uint16_t>(s.size()));
    if (!s.empty()) std::memcpy(out + 2, s.data(), s.size());
    return out + 2 + s.size();
}

}  // namespace

// dest must have room for size() bytes; the function is not told how much there is.
rt_errno RT_Message::serialize(void* dest, unsigned* written) const {
    const RT_MessageRep& r = *mb_rep;
    // A text that a setter refused would go out as the one it had before.
    const rt_errno refused = text_refusal();
    if (refused != RT_NO_ERROR) {
        if (written) *written = 0;
        return refused;
    }
    uint8_t* const start = static_cast<uint8_t*>(dest);
    store_be<4>(start, static_cast<uint32_t>(tag));
    start[4] = flags;
    start[5] = MSG_BODY_MARKER;
    uint8_t* out = msg_put_text(start + 6, r.key);
    if (flags & MSG_ERROR) {
        store_be<2>(out, static_cast<uint16_t>(static_cast<int16_t>(error)));
        out = msg_put_text(out + 2, r.err_desc);
    }
    if (flags & MSG_STALE) out = msg_put_text(out, r.stale_reason);
    if (flags & MSG_PERMISSIONS_SET) out = msg_put_text(out, r.perms);
    // Count byte, ids and used bytes. At the limits this is 1 + 508 + 65024 = 65533, which still
    // fits 16 bits.
    store_be<2>(out, static_cast<uint16_t>(1 + 2 * r.num_fids + r.data_size));
    out[2] = static_cast<uint8_t>(r.num_fids);
    out += 3;
    // The ids go out little-endian, unlike the big-endian numbers around them; deserialize reads
    // them back the same way.
    for (int i = 0; i < r.num_fids; ++i, out += 2) store_le<2>(out, r.fids[i]);
    // Copy the used bytes of each field; adjacent fields without slack go as
    // one run.
    const unsigned char* data = r.data.data();
    unsigned run = 0, run_end = 0;
    // Example: offsets 0, 3, 8 with used sizes 3, 2, 4. The first two fields join into the run 0
    // to 5; the third starts at 8, so 5 bytes are copied and a new run 8 to 12 begins.
    for (int i = 0; i < r.num_fids; ++i) {
        const unsigned used = 1u + data[r.offsets[i]];
        if (r.offsets[i] != run_end) {
            std::memcpy(out, data + run, run_end - run);
            out += run_end - run;
            run = r.offsets[i];
        }
        run_end = r.offsets[i] + used;
    }
    // The last run is still pending when the loop ends; without fields it is empty and copies
    // nothing.
    std::memcpy(out, data + run, run_end - run);
    out += run_end - run;
    if (written) *written = static_cast<unsigned>(out - start);
    return RT_NO_ERROR;
}

rt_errno RT_Message::deserialize(const void* src, unsigned len) {
    if (src == nullptr) return RT_E_INVAL;
    const uint64_t stamp = msg_wall_clock_stamp();
    MsgBodySpans b;
    // Runs to the end before anything is stored, so a refused body leaves the old message intact,
    // time stamp included.
    const rt_errno rc = msg_check_body(static_cast<const uint8_t*>(src), len, &b);
    if (rc != RT_NO_ERROR) return rc;
    // The body is whole: refill the storage in place (its buffers keep their
    // room). Index slots left from the old content are harmless: a lookup
    // checks the id it finds there, and the bloom filter starts afresh.
    RT_MessageRep& r = *mb_rep;
    std::string* texts[4] = {&r.key, &r.err_desc, &r.stale_reason, &r.perms};
    for (int t = 0; t < 4; ++t) {
        if (b.text_len[t] == 0)
            texts[t]->clear();
        else
            texts[t]->assign(reinterpret_cast<const char*>(b.text_at[t]), b.text_len[t]);
    }
    r.bloom_filter = 0;
    unsigned off = 0;
    for (unsigned i = 0; i < b.count; ++i) {
        const unsigned fid = load_le<2>(b.ids + 2 * i);
        r.fids[i] = static_cast<uint16_t>(fid);
        r.offsets[i] = static_cast<uint16_t>(off);
        // When an id is repeated the last one keeps the slot, the same as after append.
        r.hash_idx[fid & RT_MessageRep::HASH_MASK] = static_cast<uint8_t>(i);
        r.bloom_filter |= uint64_t{1} << (fid & 63);
        off += 1 + b.data[off];
    }
    r.num_fids = static_cast<int>(b.count);
    r.offsets[b.count] = static_cast<uint16_t>(b.data_len);
    r.data.assign(b.data, b.data_len);
    // A body carries no slack, so used bytes and stored bytes are equal here.
    r.data_size = b.data_len;
    for (rt_errno& e : r.refused) e = RT_NO_ERROR;
    r.m_msg_time = stamp;
    tag = b.tag;
    flags = b.flags;
    // Without the flag no code was read, and an error left from the previous content must not
    // survive.
    error = (b.flags & MSG_ERROR) ? static_cast<rt_errno>(b.code) : RT_NO_ERROR;
    return RT_NO_ERROR;
}

// ---- text form and conversions --------------------------------------------

std::ostream& operator<<(std::ostream& os, const RT_Message& msg) {
    static const struct {
        uint8_t bit;
        bool when_set;
        const char* text;
    } mnemonics[] = {
        {RT_Message::MSG_ERROR, true, ":ERR"},
        {RT_Message::MSG_CLOSED, true, ":FIN"},
        {RT_Message::MSG_COMPLETE, true, ":CMP"},
        {RT_Message::MSG_STALE, true, ":STL"},
        {RT_Message::MSG_PERMISSIONS_SET, true, ":PER"},
        {RT_Message::MSG_NON_AGGREGATABLE, false, ":AGB"},
        {RT_Message::MSG_AGGREGATED, true, ":AGD"},
    };
    const RT_MessageRep& r = *msg.get_rep();
    const uint8_t flags = msg.get_flags();
    os << "  T:" << msg.get_tag() << " K:" << r.key.c_str()
       << " E:" << static_cast<int>(msg.get_error()) << " Flags";
    // MSG_NON_AGGREGATABLE is listed with when_set false, so a message with no flags at all prints
    // ":AGB".
    for (const auto& m : mnemonics)
        if (((flags & m.bit) != 0) == m.when_set) os << m.text;
    os << "\n";
    if (msg.is_error()) os << "  error desc-> " << r.err_desc.c_str() << "\n";
    if (msg.is_stale()) os << "  stale reas-> " << r.stale_reason.c_str() << "\n";
    if (msg.is_permissioned()) os << "  permissions-> " << r.perms.c_str() << "\n";
    os << "  NumFids = " << msg.count() << " Size = " << msg.size() << "\n";
    const RT_FieldMap* map = RT_FieldMap::get_default();
    for (int i = 0; i < msg.count(); ++i) {
        int fid = 0, len = 0;
        const char* v = msg.get_by_idx(i, &fid, &len);
        os << "     " << (map ? map->get_name(fid, "????") : "{NOMAP}") << "[" << fid << "] Val = ";
        if (len == 0) {
            os << "{} Size = 0";
        } else {
            // Written by length because values may contain zero bytes and have no terminator.
            os.write(v, len);
            os << " Size=" << len;
        }
        os << "\n";
    }
    return os;
}

// Takes pointer and length as get returns them, so an absent field (null, 0) converts to 0 and
// cannot be told from a stored zero.
int str_to_int(const char* p, int n) {
    if (p == nullptr || n <= 0) return 0;
    return fast_atoi32(p, static_cast<size_t>(n));
}

unsigned str_to_uint(const char* p, int n) {
    if (p == nullptr || n <= 0) return 0;
    return fast_atoui32(p, static_cast<size_t>(n));
}

double str_to_double(const char* p, int n) {
    if (p == nullptr || n <= 0) return 0.0;
    return fast_atof(p, static_cast<size_t>(n));
}

}  // namespace vorn
