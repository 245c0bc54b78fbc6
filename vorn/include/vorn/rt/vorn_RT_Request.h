// vorn_RT_Request: one record request (WATCH, SNAP, CANCEL, LOGIN, LOGOUT)
// with its wire body and its text form for log lines. The storage `rep`
// (vorn_RT_RequestRep.h) is owned by the request; the consumer, its
// connection and the application read and write its fields directly.
//
// Threads: none inside; one thread at a time, or under the owner's lock.
// Must not: print an auth token (log lines show its size only), or carry a
// text whose length does not fit the body's 16-bit length fields.
#pragma once

#include <cstddef>
#include <ostream>
#include <type_traits>

#include "vorn/rt/vorn_RtErrno.h"

namespace vorn {

struct RT_RequestRep;

class RT_Request {
public:
    // One byte on the wire each; any value up to 255 travels unchanged.
    enum ReqType : unsigned {
        REQUEST_TYPE_WATCH = 1,
        REQUEST_TYPE_SNAP = 2,
        REQUEST_TYPE_CANCEL = 3,
        REQUEST_TYPE_LOGIN = 4,
        REQUEST_TYPE_LOGOUT = 5,
    };
    enum SymbolType : unsigned {
        SYMBOL_TYPE_UNKNOWN = 0,
        SYMBOL_TYPE_NATIVE = 1,
        SYMBOL_TYPE_CUSIP = 2,
        SYMBOL_TYPE_ISIN = 3,
        SYMBOL_TYPE_SEDOL = 4,
    };

    // Longest text a body can carry (16-bit lengths). A setter given a longer
    // text leaves that text unchanged and logs a WARN.
    static constexpr size_t MAX_TEXT_SIZE = 65535;

    // Tag -1, WATCH, symbol type UNKNOWN, four empty texts.
    RT_Request();
    // The service first, then set_key(key) (which may replace it); SNAP when
    // `snapshot`, else WATCH. Null options or auth stay empty.
    RT_Request(const char* service, const char* key, bool snapshot,
               SymbolType st = SYMBOL_TYPE_UNKNOWN, const char* options = nullptr,
               const char* auth = nullptr);
    // All four texts NUL-terminated and not null.
    RT_Request(ReqType t, const char* service, const char* key, const char* options,
               const char* auth);
    // A default request filled by deserialize; its result goes to *err. The
    // text form takes a char buffer as it is, where the forms above would
    // also fit it; it is a template so that nullptr, NULL, 0 and {} take the
    // first form.
    RT_Request(const void* src, int len, int* err);
    template <class C, std::enable_if_t<std::is_same<C, char>::value, int> = 0>
    RT_Request(const C* src, int len, int* err) : RT_Request(TextBody(), src, len, err) {}
    RT_Request(const RT_Request& other);
    RT_Request& operator=(const RT_Request& other);
    ~RT_Request();

    RT_Request& set_type(ReqType t);
    RT_Request& set_symbol_type(SymbolType st);
    RT_Request& set_snapshot(bool snapshot) {
        return set_type(snapshot ? REQUEST_TYPE_SNAP : REQUEST_TYPE_WATCH);
    }
    RT_Request& set_service(const char* s);
    RT_Request& set_service(const char* s, int len);
    // "service::key" sets both (split at the first "::"); a text without
    // "::" replaces the key only.
    RT_Request& set_key(const char* k);
    RT_Request& set_key(const char* k, int len);
    RT_Request& set_options(const char* o);
    RT_Request& set_options(const char* o, int len);
    RT_Request& set_auth(const char* a);
    RT_Request& set_auth(const char* a, int len);

    int get_tag() const;
    ReqType get_type() const;
    SymbolType get_symbol_type() const;
    bool is_snapshot() const { return get_type() == REQUEST_TYPE_SNAP; }
    const char* get_service(int* len = nullptr) const;
    const char* get_key(int* len = nullptr) const;
    const char* get_options(int* len = nullptr) const;
    const char* get_auth(int* len = nullptr) const;

    // Exact body length: 14 plus the four text lengths.
    unsigned size() const;
    // Writes size() bytes into `dest`; always RT_NO_ERROR.
    rt_errno serialize(void* dest, unsigned* written) const;
    // Replaces the content with the body at `src`. A refused body leaves the
    // request as it was and gives RT_E_PROTOCOL (logged).
    rt_errno deserialize(const void* src, unsigned len);

    RT_RequestRep* rep;

private:
    struct TextBody {};
    RT_Request(TextBody, const char* src, int len, int* err);
};

// The request's text form; the auth token shows as "{OPAQUE sz=n}".
std::ostream& operator<<(std::ostream& os, const RT_Request& req);

}  // namespace vorn
