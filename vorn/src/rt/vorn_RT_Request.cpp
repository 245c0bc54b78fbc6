// vorn_RT_Request: record requests: the storage, the key form with a service
// prefix, the request body codec and the text form for log lines. Owns only
// each request's storage; used by the thread that owns the request.
// Must not: print an auth token, or change a request whose body it refuses.
#include "vorn/rt/vorn_RT_Request.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "ByteCoding.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_RequestRep.h"
#include "vorn/text/vorn_HexDump.h"

namespace vorn {

namespace {

// Turns a request's fields into a body of bytes and back, and prints them. The setters pass text
// through req_store_text, RT_RequestRep does the encoding and parsing, and RT_Request forwards to
// the one rep that each object allocates for itself and deletes in its destructor. A body is a
// six-byte head (tag, type, symbol type) and then service, key, options and auth token, each
// behind a 16-bit length. serialize and deserialize must keep to the same order and widths.
size_t req_text_len(const char* s) { return s ? std::strlen(s) : 0; }

// Replaces `dst` unless the text cannot be carried by a 16-bit length.
void req_store_text(std::string& dst, const char* s, size_t len, const char* what) {
    // An oversized text is refused whole, not cut, so the field keeps its earlier value. The
    // setters return no status; the warning is the only sign.
    if (len > RT_Request::MAX_TEXT_SIZE) {
        VORN_WARN("RT_Request: " << what << " of " << len << " bytes refused (at most "
                                 << RT_Request::MAX_TEXT_SIZE << ")");
        return;
    }
    // A null `s` comes with length 0 from req_int_len, so it ends here and never reaches assign.
    if (len == 0) {
        dst.clear();
        return;
    }
    dst.assign(s, len);
}

// Null text or a negative length counts as empty, so set_options(nullptr, 5) clears the options.
size_t req_int_len(const char* s, int len) {
    return s == nullptr || len < 0 ? 0 : static_cast<size_t>(len);
}

}  // namespace

// ---- RT_RequestRep ---------------------------------------------------------

unsigned RT_RequestRep::size() const {
    return static_cast<unsigned>(BODY_FIXED_SIZE + service.size() + key.size() + options.size() +
                                 auth_token.size());
}

// `dest` comes without a capacity, so the caller must provide room for 14 bytes plus the texts.
// Service "AB" and key "XYZ" with no options or token take 6 + 4 + 5 + 2 + 2 = 19 bytes.
rt_errno RT_RequestRep::serialize(void* dest, unsigned* written) const {
    // The fields are written directly by callers too: a text that its 16-bit
    // length cannot carry would corrupt the stream, so nothing is written.
    for (const std::string* text : {&service, &key, &options, &auth_token}) {
        if (text->size() > RT_Request::MAX_TEXT_SIZE) {
            VORN_ERROR("RT_Request: a text of " << text->size() << " bytes cannot be sent (at most "
                                                << RT_Request::MAX_TEXT_SIZE << ")");
            // Zeroed so that a caller who ignores the return code does not send a stale count of
            // bytes.
            if (written) *written = 0;
            return RT_E_LIMIT;
        }
    }
    uint8_t* p = static_cast<uint8_t*>(dest);
    detail::store_be<4>(p, static_cast<uint32_t>(tag));
    p[4] = static_cast<uint8_t>(type);
    p[5] = static_cast<uint8_t>(symbol_type);
    p += 6;
    for (const std::string* text : {&service, &key, &options, &auth_token}) {
        // The cast cannot lose bits because of the size check above. An empty text still writes
        // its two length bytes, which keeps the later texts in their places.
        detail::store_be<2>(p, static_cast<uint16_t>(text->size()));
        if (!text->empty()) std::memcpy(p + 2, text->data(), text->size());
        p += 2 + text->size();
    }
    if (written) *written = static_cast<unsigned>(p - static_cast<uint8_t*>(dest));
    return RT_NO_ERROR;
}

// Works in two passes: locate and check, then store. On an error return no field has changed.
// Texts the body does not carry keep their present value, so a body that ends after the key leaves
// options and auth token alone.
rt_errno RT_RequestRep::deserialize(const void* src, unsigned len) {
    if (src == nullptr) return RT_E_INVAL;
    const uint8_t* b = static_cast<const uint8_t*>(src);
    if (len < BODY_FIXED_SIZE) {
        VORN_ERROR("Parse overflow req must be >= 13 bytes" << hex_dump(b, len));
        return RT_E_PROTOCOL;
    }
    // The texts are located first and stored only once the whole body is
    // accepted; a body may end after any complete text.
    struct ReqPiece {
        // Points into `src` and owns nothing, so the source must stay unchanged until the texts
        // are assigned.
        const uint8_t* p;
        size_t n;
    } pieces[4];
    size_t carried = 0;
    size_t pos = 6;
    // `pos` never passes `len`, which keeps the unsigned `len - pos` from wrapping. At least two
    // bytes must be left for a length to be read.
    while (carried < 4 && len - pos > 1) {
        const size_t n = detail::load_be<2>(b + pos);
        // With 5 bytes left and n = 4, 6 > 5 ends the loop. `pos` then stays short of `len`, and
        // the test below refuses the body.
        if (n + 2 > len - pos) break;
        pieces[carried++] = ReqPiece{b + pos + 2, n};
        pos += 2 + n;
    }
    // Also catches a lone last byte and extra bytes after the fourth text.
    if (pos != len) {
        VORN_ERROR("RT_Request. Protocol error!!" << hex_dump(b, len));
        return RT_E_PROTOCOL;
    }
    tag = static_cast<int32_t>(detail::load_be<4>(b));
    // A type that operator<< has no case for is kept as it came and printed as UNKNOWN.
    type = static_cast<RT_Request::ReqType>(b[4]);
    symbol_type = static_cast<RT_Request::SymbolType>(b[5]);
    std::string* texts[4] = {&service, &key, &options, &auth_token};
    for (size_t i = 0; i < carried; ++i)
        texts[i]->assign(reinterpret_cast<const char*>(pieces[i].p), pieces[i].n);
    return RT_NO_ERROR;
}

size_t RT_RequestRep::rep_freelist_total_size(bool) {
    VORN_WARN("RT_Request freeList is not maintained on Linux");
    return 0;
}

// ---- RT_Request ------------------------------------------------------------

RT_Request::RT_Request() : rep(new RT_RequestRep) {}

// set_service must run before set_key: a "::" prefix in the key replaces the service. Service "A"
// with key "B::X" ends as service "B", key "X".
RT_Request::RT_Request(const char* service, const char* key, bool snapshot, SymbolType st,
                       const char* options, const char* auth)
    : rep(new RT_RequestRep) {
    set_service(service);
    rep->type = snapshot ? REQUEST_TYPE_SNAP : REQUEST_TYPE_WATCH;
    rep->symbol_type = st;
    set_key(key);
    if (options) set_options(options);
    if (auth) set_auth(auth);
}

RT_Request::RT_Request(ReqType t, const char* service, const char* key, const char* options,
                       const char* auth)
    : rep(new RT_RequestRep) {
    rep->type = t;
    set_service(service);
    set_key(key);
    set_options(options);
    set_auth(auth);
}

// A negative length is parsed as 0 bytes. After a failure the object is still usable with the
// fields of a new request, so `err` is the only way to tell.
RT_Request::RT_Request(const void* src, int len, int* err) : rep(new RT_RequestRep) {
    const rt_errno rc = deserialize(src, len < 0 ? 0u : static_cast<unsigned>(len));
    if (err) *err = rc;
}

// TextBody only selects this overload; the bytes are parsed exactly as in the constructor above.
RT_Request::RT_Request(TextBody, const char* src, int len, int* err)
    : RT_Request(static_cast<const void*>(src), len, err) {}

RT_Request::RT_Request(const RT_Request& other) : rep(new RT_RequestRep(*other.rep)) {
    // The copied link belongs to the source's rep, so the copy must not keep it.
    rep->next = nullptr;
}

// Copies field by field rather than the whole rep, so that this rep's own `next` stays as it is.
RT_Request& RT_Request::operator=(const RT_Request& other) {
    if (this != &other) {
        rep->tag = other.rep->tag;
        rep->type = other.rep->type;
        rep->symbol_type = other.rep->symbol_type;
        rep->service = other.rep->service;
        rep->key = other.rep->key;
        rep->options = other.rep->options;
        rep->auth_token = other.rep->auth_token;
    }
    return *this;
}

RT_Request::~RT_Request() { delete rep; }

RT_Request& RT_Request::set_type(ReqType t) {
    rep->type = t;
    return *this;
}

RT_Request& RT_Request::set_symbol_type(SymbolType st) {
    rep->symbol_type = st;
    return *this;
}

RT_Request& RT_Request::set_service(const char* s) { return set_service(s, int(req_text_len(s))); }
RT_Request& RT_Request::set_service(const char* s, int len) {
    req_store_text(rep->service, s, req_int_len(s, len), "service");
    return *this;
}

RT_Request& RT_Request::set_key(const char* k) { return set_key(k, int(req_text_len(k))); }
// Splits at the first "::", so "A::B::C" gives service "A" and key "B::C". Without a separator the
// service is left alone.
RT_Request& RT_Request::set_key(const char* k, int len) {
    const size_t n = req_int_len(k, len);
    const char* sep = nullptr;
    // Written as i + 1 < n because n - 1 would wrap for an empty key; it also keeps k[i + 1]
    // inside the text.
    for (size_t i = 0; i + 1 < n; ++i) {
        if (k[i] == ':' && k[i + 1] == ':') {
            sep = k + i;
            break;
        }
    }
    if (sep == nullptr) {
        req_store_text(rep->key, k, n, "key");
        return *this;
    }
    const size_t service_len = static_cast<size_t>(sep - k);
    // For "SVC::ABC", n is 8, service_len 3 and key_len 8 - 3 - 2 = 3. "::ABC" clears the service,
    // and "SVC::" clears the key.
    const size_t key_len = n - service_len - 2;
    // Both parts are checked before either is stored, so a refusal cannot leave a new service
    // beside an old key.
    if (service_len > MAX_TEXT_SIZE || key_len > MAX_TEXT_SIZE) {
        req_store_text(rep->key, k, n, "key");  // refused and logged as one text
        return *this;
    }
    req_store_text(rep->service, k, service_len, "service");
    req_store_text(rep->key, sep + 2, key_len, "key");
    return *this;
}

RT_Request& RT_Request::set_options(const char* o) { return set_options(o, int(req_text_len(o))); }
RT_Request& RT_Request::set_options(const char* o, int len) {
    req_store_text(rep->options, o, req_int_len(o, len), "options");
    return *this;
}

RT_Request& RT_Request::set_auth(const char* a) { return set_auth(a, int(req_text_len(a))); }
RT_Request& RT_Request::set_auth(const char* a, int len) {
    req_store_text(rep->auth_token, a, req_int_len(a, len), "auth token");
    return *this;
}

int RT_Request::get_tag() const { return rep->tag; }
RT_Request::ReqType RT_Request::get_type() const { return rep->type; }
RT_Request::SymbolType RT_Request::get_symbol_type() const { return rep->symbol_type; }

namespace {
// The pointer leads into the request's own string and holds until that text changes or the request
// is destroyed. Callers need `len` when a text may contain zero bytes.
const char* req_text_out(const std::string& s, int* len) {
    if (len) *len = static_cast<int>(s.size());
    return s.c_str();
}
}  // namespace

const char* RT_Request::get_service(int* len) const { return req_text_out(rep->service, len); }
const char* RT_Request::get_key(int* len) const { return req_text_out(rep->key, len); }
const char* RT_Request::get_options(int* len) const { return req_text_out(rep->options, len); }
const char* RT_Request::get_auth(int* len) const { return req_text_out(rep->auth_token, len); }

unsigned RT_Request::size() const { return rep->size(); }
rt_errno RT_Request::serialize(void* dest, unsigned* written) const {
    return rep->serialize(dest, written);
}
rt_errno RT_Request::deserialize(const void* src, unsigned len) {
    return rep->deserialize(src, len);
}

// ---- text form -------------------------------------------------------------

namespace {
// Texts are printed up to their first zero byte; a token only by its size.
struct req_opaque {
    size_t size;
};
std::ostream& operator<<(std::ostream& os, const req_opaque& o) {
    return os << "{OPAQUE sz=" << o.size << "}";
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const RT_Request& req) {
    const RT_RequestRep& r = *req.rep;
    // There is no default case: a type not listed leaves the switch and reaches the UNKNOWN form
    // at the end.
    switch (r.type) {
        case RT_Request::REQUEST_TYPE_WATCH:
        case RT_Request::REQUEST_TYPE_SNAP:
            os << "REQ(T:" << r.tag << " K:" << r.key.c_str() << " S:" << r.service.c_str()
               << " snap:" << (r.type == RT_Request::REQUEST_TYPE_SNAP ? 1 : 0);
            if (!r.options.empty()) os << " o:" << r.options.c_str();
            if (!r.auth_token.empty()) os << " a:" << req_opaque{r.auth_token.size()};
            return os << ")";
        case RT_Request::REQUEST_TYPE_CANCEL:
            return os << "CXL(" << r.tag << ")";
        case RT_Request::REQUEST_TYPE_LOGIN:
            return os << "LOGIN(" << r.service.c_str() << "," << r.key.c_str()
                      << ",AUTH:" << req_opaque{r.auth_token.size()} << "," << r.options.c_str()
                      << ")";
        case RT_Request::REQUEST_TYPE_LOGOUT:
            return os << "LOGOUT(" << r.service.c_str() << "," << r.key.c_str() << ","
                      << req_opaque{r.auth_token.size()} << "," << r.options.c_str() << ")";
    }
    return os << "UNKNOWN(" << r.service.c_str() << "," << r.key.c_str() << ","
              << req_opaque{r.auth_token.size()} << "," << r.options.c_str() << ")";
}

}  // namespace vorn
