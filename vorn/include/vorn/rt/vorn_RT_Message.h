// vorn_RT_Message: one record message of the record protocol: key, tag, flag
// byte, optional error code and text, stale reason and permissions text, and
// up to 254 fields (a 16-bit id with a value of up to 255 bytes each), with
// its wire body codec (size, serialize, deserialize), its text form for log
// lines and the length-bounded text-to-number conversions of field values.
//
// Owns: its storage (RT_MessageRep, vorn_RT_MessageRep.h), one heap
// allocation per message.
// Threads: one thread at a time, or under its owner's lock. Must not: keep
// a pointer from get or get_by_idx across a call that changes the fields.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "vorn/rt/vorn_RtErrno.h"

namespace vorn {

class RT_MessageRep;

// The value of `n` bytes at `p` as a number; 0 (0.0) for a null pointer.
// str_to_int skips leading white space and takes one '-' or '+'.
int str_to_int(const char* p, int n);
unsigned str_to_uint(const char* p, int n);
double str_to_double(const char* p, int n);

// A view of one field value; `ptr` is null when the field is absent.
struct RT_Field {
    const char* ptr = nullptr;
    int size = 0;

    RT_Field() = default;
    RT_Field(const char* p, int n) : ptr(p), size(n) {}

    std::string to_string() const {
        return ptr ? std::string(ptr, static_cast<size_t>(size)) : std::string();
    }
    int to_int() const { return str_to_int(ptr, size); }
    unsigned to_uint() const { return str_to_uint(ptr, size); }
    double to_double() const { return str_to_double(ptr, size); }
    explicit operator bool() const { return ptr != nullptr; }
    bool empty() const { return size == 0; }
};

struct RT_FidField {
    int fid = 0;
    RT_Field data;
};

// The fields of a message or a record (`Fields`, with get_by_idx(int)) by
// index: begin() is index 0, end() is count(); `field` is refetched on each
// step, and two iterators are equal when their indexes are. `msg` is the
// message (or record) iterated.
template <class Fields>
class RT_FieldIterator {
public:
    RT_FieldIterator(const Fields* fields, int i) : msg(fields), idx(i) { fetch(); }
    const RT_FidField& operator*() const { return field; }
    const RT_FidField* operator->() const { return &field; }
    RT_FieldIterator& operator++() {
        ++idx;
        fetch();
        return *this;
    }
    bool operator==(const RT_FieldIterator& o) const { return idx == o.idx; }
    bool operator!=(const RT_FieldIterator& o) const { return idx != o.idx; }

    const Fields* msg;
    RT_FidField field;
    int idx;

private:
    void fetch() { field = msg->get_by_idx(idx); }
};

class RT_Message {
public:
    // Bits of the flag byte.
    enum MessageFlags : uint8_t {
        MSG_ERROR = 0x80,             // carries an error code and text
        MSG_CLOSED = 0x40,            // no further messages for this tag
        MSG_COMPLETE = 0x20,          // the image is complete
        MSG_STALE = 0x10,             // stale; carries a reason
        MSG_PERMISSIONS_SET = 0x08,   // carries a permissions text
        MSG_NON_AGGREGATABLE = 0x04,  // updates must not be merged
        MSG_INITIAL = 0x02,           // initial image (the response flag)
        MSG_AGGREGATED = 0x01,        // the result of merging updates
    };

    // Fields in field order.
    typedef RT_FieldIterator<RT_Message> const_iterator;

    RT_Message();
    // Takes ownership of `rep` (a fresh storage when null).
    explicit RT_Message(RT_MessageRep* rep);
    RT_Message(const RT_Message& other);
    RT_Message& operator=(const RT_Message& other);
    ~RT_Message();

    // Texts; each setter returns the message itself. A key or text longer
    // than 65535 bytes (its wire length is 16 bits), or a negative length,
    // is refused: the message is left unchanged, an ERROR is logged, and
    // serialize refuses the message (RT_E_LIMIT, RT_E_INVAL) until that text
    // is set again (or dropped: reset, clear, deserialize, set_stale(false)).
    RT_Message& set_key(const char* k, int len);
    RT_Message& set_key(const char* k);
    // Sets MSG_PERMISSIONS_SET for a non-empty text, clears it for an empty one.
    RT_Message& set_permissions(const char* p, int len);
    RT_Message& set_permissions(const char* p);
    // true: sets MSG_STALE and stores the reason; false: only clears the flag.
    RT_Message& set_stale(bool stale, const char* r, int len);
    RT_Message& set_stale(bool stale, const char* r = "");
    // Stores the code, always sets MSG_CLOSED, stores (or empties) the text,
    // and sets MSG_ERROR exactly when the code is not 0.
    RT_Message& set_error(rt_errno e, const char* d, int len);
    RT_Message& set_error(rt_errno e, const char* d = "");
    // The error of a text refusal still standing (what serialize would
    // return), or RT_NO_ERROR.
    rt_errno text_refusal() const;

    const char* get_key(int* len = nullptr) const;
    // The text while its flag is set; otherwise "" and length 0.
    const char* get_permissions(int* len = nullptr) const;
    const char* get_stale_reason(int* len = nullptr) const;
    const char* get_error_description(int* len = nullptr) const;

    int get_tag() const { return tag; }
    const RT_Message& set_tag(int t) const {
        tag = t;
        return *this;
    }
    rt_errno get_error() const { return error; }
    uint8_t get_flags() const { return flags; }

    RT_Message& set_aggregatable(bool a) { return set_flag(MSG_NON_AGGREGATABLE, !a); }
    RT_Message& set_aggregated(bool a) { return set_flag(MSG_AGGREGATED, a); }
    RT_Message& set_response_flag(bool r) { return set_flag(MSG_INITIAL, r); }
    RT_Message& set_complete(bool c) { return set_flag(MSG_COMPLETE, c); }
    RT_Message& set_close(bool c) { return set_flag(MSG_CLOSED, c); }

    bool is_response() const { return (flags & MSG_INITIAL) != 0; }
    bool is_update() const { return (flags & MSG_INITIAL) == 0; }
    bool is_stale() const { return (flags & MSG_STALE) != 0; }
    bool is_error() const { return (flags & MSG_ERROR) != 0; }
    bool is_closed() const { return (flags & MSG_CLOSED) != 0; }
    bool is_aggregatable() const { return (flags & MSG_NON_AGGREGATABLE) == 0; }
    bool is_aggregated() const { return (flags & MSG_AGGREGATED) != 0; }
    bool is_permissioned() const { return (flags & MSG_PERMISSIONS_SET) != 0; }
    bool is_complete() const { return (flags & MSG_COMPLETE) != 0; }

    // Tag, flags and error to 0, key and texts emptied; fields kept.
    void reset();
    // reset() and every field removed.
    void clear();

    // Fields (fid 0 to 65535). A value longer than 255 bytes gives RT_E_LIMIT,
    // a 255th field RT_E_LIMIT, a fid outside 0 to 65535 or a negative length
    // RT_E_INVAL; each leaves the message unchanged.
    rt_errno append(int fid, const char* v, int len);
    rt_errno append(int fid, const char* v);
    rt_errno append(int fid, const RT_Field& f) { return append(fid, f.ptr, f.size); }
    rt_errno append(const RT_FidField& f) { return append(f.fid, f.data.ptr, f.data.size); }
    // Replaces the value in place when it fits the field's area, else moves
    // the field to the end; appends when absent.
    rt_errno set(int fid, const char* v, int len);
    rt_errno set(int fid, const char* v);
    rt_errno set(int fid, const RT_Field& f) { return set(fid, f.ptr, f.size); }
    rt_errno set(const RT_FidField& f) { return set(f.fid, f.data.ptr, f.data.size); }
    void erase(int fid);

    // The value and its length, or null and 0 when absent.
    const char* get(int fid, int* len) const;
    RT_Field get(int fid) const {
        int n = 0;
        const char* p = get(fid, &n);
        return RT_Field(p, n);
    }
    bool exists(int fid) const;
    int count() const;
    bool empty() const { return count() == 0; }
    // The idx-th field in field order; null, fid 0 and length 0 outside.
    const char* get_by_idx(int idx, int* fid, int* len) const;
    RT_FidField get_by_idx(int idx) const {
        RT_FidField f;
        f.data.ptr = get_by_idx(idx, &f.fid, &f.data.size);
        return f;
    }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, count()); }

    // The wire body: `size()` bytes, written by serialize into `dest` (which
    // must hold them) and read back by deserialize. serialize gives
    // RT_NO_ERROR, or the error of a text a setter refused (nothing written,
    // *written 0). A refused body returns RT_E_PROTOCOL (RT_E_INVAL for a
    // null source) and leaves the message as it was; the log names what was
    // wrong, except for a field count that the field data does not bear out
    // (no line).
    unsigned size() const;
    rt_errno serialize(void* dest, unsigned* written) const;
    rt_errno deserialize(const void* src, unsigned len);

    // Receive time of the last accepted body: seconds << 32 | microseconds;
    // 0 when never received.
    uint64_t get_msg_time() const;

    RT_MessageRep* get_rep() const { return mb_rep; }

private:
    RT_Message& set_flag(uint8_t bit, bool on) {
        flags = static_cast<uint8_t>(on ? (flags | bit) : (flags & ~bit));
        return *this;
    }

    RT_MessageRep* mb_rep;
    mutable int tag;
    rt_errno error;
    uint8_t flags;
};

// The text form for log lines: a header line, the flagged texts, the count
// and body size, then one line per field named through the default field map.
std::ostream& operator<<(std::ostream& os, const RT_Message& msg);

}  // namespace vorn
