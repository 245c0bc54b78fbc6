// Record requests: the body bytes and text form of each request type, the key
// form with a service prefix, and every refusal of a body with its log line.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qv_bytes.h"
#include "qv_log_capture.h"
#include "rt_wire_test_bytes.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RT_RequestRep.h"
#include "vorn/text/vorn_HexDump.h"

namespace {

using qv_test::Bytes;
using qv_test::from_hex;
using qv_test::to_hex;
using rt_wire_test::body_of;
using vorn::RT_Request;

// Goes through the request's own stream operator, so the expected strings in the tests pin that
// operator's output.
std::string req_text(const RT_Request& r) {
    std::ostringstream os;
    os << r;
    return os.str();
}

// The dump follows the text with nothing between them, so a log line matches only if the logger
// joins message and dump the same way.
std::string req_dump_line(const std::string& text, const Bytes& b) {
    std::ostringstream os;
    os << text << vorn::hex_dump(b.data(), b.size());
    return os.str();
}

// One row gives a request and its two expected forms: `hex` is compared with the serialized body
// and `text` with the streamed form.
struct ReqCase {
    const char* name;
    RT_Request req;
    const char* hex;
    const char* text;
};

// Type and symbol type come in as plain numbers and are cast, which lets a case use values such as
// type 6 or symbol type 255. The service is set before the key because a key holding "::" replaces
// the service; in the other order the given service would overwrite the prefix.
RT_Request req_with(int tag, unsigned type, unsigned sym, const char* service, const char* key,
                    const char* options, const char* auth) {
    RT_Request r;
    // The tag is written straight into the request's storage; a request built without this step
    // carries -1, as the "default" case shows.
    r.rep->tag = tag;
    r.set_type(static_cast<RT_Request::ReqType>(type))
        .set_symbol_type(static_cast<RT_Request::SymbolType>(sym))
        .set_service(service)
        .set_key(key)
        .set_options(options)
        .set_auth(auth);
    return r;
}

TEST(RtRequestBody, BytesAndTextOfEachType) {
    // A body is a four-byte tag with the high byte first, one byte each for type and symbol type,
    // then service, key, options and auth token, each behind a two-byte length. Four empty texts
    // therefore give 6 + 4 * 2 = 14 bytes. In "snap", tag 0x01020304 travels as 01 02 03 04 and
    // prints as 16909060. The text form shows just the size of an auth token, so "secret" appears
    // as {OPAQUE sz=6}, while the body carries its bytes in full.
    const std::vector<ReqCase> cases = {
        {"default", RT_Request(), "FF FF FF FF 01 00 00 00 00 00 00 00 00 00",
         "REQ(T:-1 K: S: snap:0)"},
        {"watch", req_with(7, 1, 1, "SVC", "IBM", "o=1", "tok"),
         "00 00 00 07 01 01 00 03 53 56 43 00 03 49 42 4D 00 03 6F 3D 31 00 03 74 6F 6B",
         "REQ(T:7 K:IBM S:SVC snap:0 o:o=1 a:{OPAQUE sz=3})"},
        {"snap", req_with(0x01020304, 2, 3, "S", "K", "", ""),
         "01 02 03 04 02 03 00 01 53 00 01 4B 00 00 00 00", "REQ(T:16909060 K:K S:S snap:1)"},
        {"cancel", req_with(9, 3, 0, "S", "K", "", ""),
         "00 00 00 09 03 00 00 01 53 00 01 4B 00 00 00 00", "CXL(9)"},
        {"login", req_with(3, 4, 0, "LOGIN", "", "lib 1.0", "secret"),
         "00 00 00 03 04 00 00 05 4C 4F 47 49 4E 00 00 00 07 6C 69 62 20 31 2E 30 00 06 73 65 63 "
         "72 65 74",
         "LOGIN(LOGIN,,AUTH:{OPAQUE sz=6},lib 1.0)"},
        {"logout", req_with(4, 5, 0, "S", "u", "o", "tk"),
         "00 00 00 04 05 00 00 01 53 00 01 75 00 01 6F 00 02 74 6B", "LOGOUT(S,u,{OPAQUE sz=2},o)"},
        {"unknown type, any symbol type", req_with(-2, 6, 255, "S", "K", "", "t"),
         "FF FF FF FE 06 FF 00 01 53 00 01 4B 00 00 00 01 74", "UNKNOWN(S,K,{OPAQUE sz=1},)"},
    };
    for (const ReqCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes body = body_of(c.req);
        EXPECT_EQ(c.hex, to_hex(body));
        EXPECT_EQ(c.text, req_text(c.req));

        // Parsing the body into a fresh request and serializing it again must give the same bytes.
        // This also covers type 6 and symbol type 255, which have to pass through the parser
        // unchanged.
        RT_Request back;
        ASSERT_EQ(vorn::RT_NO_ERROR, back.deserialize(body.data(), unsigned(body.size())));
        EXPECT_EQ(c.hex, to_hex(body_of(back)));
        EXPECT_EQ(c.req.get_type(), back.get_type());
        EXPECT_EQ(c.req.get_symbol_type(), back.get_symbol_type());
    }
}

TEST(RtRequestBody, TextsStopAtTheirFirstZeroByteInTheTextForm) {
    RT_Request r("S", "", false);
    // The explicit length of 5 keeps the zero byte and the two letters after it. The body counts
    // by that length and sends 41 42 00 43 44, while the text form shows just AB.
    r.set_key("AB\0CD", 5);
    EXPECT_EQ("REQ(T:-1 K:AB S:S snap:0)", req_text(r));
    EXPECT_EQ("FF FF FF FF 01 00 00 01 53 00 05 41 42 00 43 44 00 00 00 00", to_hex(body_of(r)));
}

TEST(RtRequestKey, ServicePrefixSplitsAtTheFirstDoubleColon) {
    struct KeyCase {
        const char* text;
        const char* service;
        const char* key;
    };
    // An empty prefix still counts as a prefix: "::IBM" clears the service. Without a double colon
    // the old service stays, even for an empty key or one that ends in a single colon. In ":::x"
    // the split falls on the first two colons, so the third belongs to the key.
    const KeyCase cases[] = {
        {"SVC::IBM", "SVC", "IBM"}, {"::IBM", "", "IBM"},      {"A:B", "old", "A:B"},
        {"S::K::X", "S", "K::X"},   {"", "old", ""},           {"S::", "S", ""},
        {":::x", "", ":x"},         {"old2:", "old", "old2:"},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.text);
        RT_Request r;
        r.set_service("old").set_key(c.text);
        EXPECT_STREQ(c.service, r.get_service());
        EXPECT_STREQ(c.key, r.get_key());
        // The overload that takes a length must split the key the same way as the one that reads
        // to the terminating zero; comparing whole bodies covers service and key together.
        RT_Request by_len;
        by_len.set_service("old").set_key(c.text, int(std::string(c.text).size()));
        EXPECT_EQ(to_hex(body_of(r)), to_hex(body_of(by_len)));
    }
}

TEST(RtRequestKey, Constructors) {
    // Null options and auth are accepted here and read back as empty texts, not as null pointers.
    RT_Request snap("SVC", "IBM", true, RT_Request::SYMBOL_TYPE_ISIN, nullptr, nullptr);
    EXPECT_EQ(RT_Request::REQUEST_TYPE_SNAP, snap.get_type());
    EXPECT_TRUE(snap.is_snapshot());
    EXPECT_EQ(RT_Request::SYMBOL_TYPE_ISIN, snap.get_symbol_type());
    // Starts at -1 so that the 0 checked below must have been written by `get_options`.
    int len = -1;
    EXPECT_STREQ("", snap.get_options(&len));
    EXPECT_EQ(0, len);
    EXPECT_STREQ("", snap.get_auth());

    // The key's prefix replaces the service given first.
    RT_Request watch("SVC", "OTHER::IBM", false, RT_Request::SYMBOL_TYPE_NATIVE, "o", "a");
    EXPECT_EQ(RT_Request::REQUEST_TYPE_WATCH, watch.get_type());
    EXPECT_STREQ("OTHER", watch.get_service(&len));
    EXPECT_EQ(5, len);
    EXPECT_STREQ("o", watch.get_options());
    EXPECT_STREQ("a", watch.get_auth());

    // This form takes the request type directly in place of the snapshot flag, and leaves the
    // symbol type unknown and the tag at -1.
    RT_Request login(RT_Request::REQUEST_TYPE_LOGIN, "LOGIN", "", "banner", "tok");
    EXPECT_EQ(RT_Request::REQUEST_TYPE_LOGIN, login.get_type());
    EXPECT_EQ(RT_Request::SYMBOL_TYPE_UNKNOWN, login.get_symbol_type());
    EXPECT_EQ(-1, login.get_tag());

    // Taken before `watch` is changed further down, so it also serves as the reference for the
    // assigned copy at the end of the test.
    const Bytes body = body_of(watch);
    int err = 1;
    RT_Request parsed(body.data(), int(body.size()), &err);
    EXPECT_EQ(vorn::RT_NO_ERROR, err);
    EXPECT_EQ(to_hex(body), to_hex(body_of(parsed)));
    // The full body has 24 bytes; its first 13 are one short of the 14 that the smallest accepted
    // body needs.
    RT_Request bad(body.data(), 13, &err);
    EXPECT_EQ(vorn::RT_E_PROTOCOL, err);
    // A char buffer, a length and the result, as the body comes off a socket
    // (0 and a literal length included): the body form, whatever fits too.
    char buf[64];
    ASSERT_LE(body.size(), sizeof buf);
    std::memcpy(buf, body.data(), body.size());
    RT_Request from_chars(buf, int(body.size()), &err);
    EXPECT_EQ(vorn::RT_NO_ERROR, err);
    EXPECT_EQ(to_hex(body), to_hex(body_of(from_chars)));
    err = 1;
    // The buffer is real but the length is 0, so the result is a protocol error. A null source
    // gives RT_E_INVAL instead, as the cases below show.
    RT_Request empty_chars(buf, 0, &err);
    EXPECT_EQ(vorn::RT_E_PROTOCOL, err);
    const char* cbuf = buf;
    RT_Request from_const_chars(cbuf, int(body.size()), &err);
    EXPECT_EQ(vorn::RT_NO_ERROR, err);
    err = 1;
    // The length has to be passed because the literal is full of zero bytes: tag 1, type 1, symbol
    // type 0 and four empty texts make 14 bytes. Reading it as a terminated string would stop at
    // its first byte.
    RT_Request from_literal("\0\0\0\x01\x01\0\0\0\0\0\0\0\0\0", 14, &err);
    EXPECT_EQ(vorn::RT_NO_ERROR, err);
    EXPECT_EQ(1, from_literal.get_tag());
    // No body at all: null in each way a caller writes it takes the body
    // form, which refuses a null source.
    err = 1;
    RT_Request from_nullptr(nullptr, 0, &err);
    EXPECT_EQ(vorn::RT_E_INVAL, err);
    // Without this reset, the RT_E_INVAL left by the previous constructor would satisfy the check
    // even if the next one never wrote its result.
    err = 1;
    RT_Request from_null(NULL, 0, &err);
    EXPECT_EQ(vorn::RT_E_INVAL, err);
    err = 1;
    RT_Request from_zero(0, 0, &err);
    EXPECT_EQ(vorn::RT_E_INVAL, err);
    err = 1;
    RT_Request from_braces({}, 0, &err);
    EXPECT_EQ(vorn::RT_E_INVAL, err);

    // Copies are deep.
    RT_Request copy(watch);
    RT_Request assigned;
    assigned = watch;
    // Changing the source after both copies were made shows whether they share its storage; the
    // old key and options must survive in them.
    watch.set_key("changed").set_options("");
    EXPECT_STREQ("IBM", copy.get_key());
    EXPECT_STREQ("o", assigned.get_options());
    EXPECT_EQ(to_hex(body), to_hex(body_of(assigned)));
}

TEST(RtRequestKey, TextsLongerThanSixteenBitsAreRefused) {
    qv_test::LogCapture log(vorn::VORN_LOG_WARN);
    RT_Request r("S", "K", false, RT_Request::SYMBOL_TYPE_UNKNOWN, "o", "a");
    // 65536 is one more than a 16-bit length can hold.
    const std::string big(65536, 'x');
    r.set_key(big.c_str()).set_service(big.c_str()).set_options(big.c_str()).set_auth(big.c_str());
    // A key with a prefix is refused too when the part after the prefix is too long, and the
    // stored key stays.
    r.set_key(("S::" + big).c_str());
    EXPECT_STREQ("S", r.get_service());
    EXPECT_STREQ("K", r.get_key());
    EXPECT_STREQ("o", r.get_options());
    EXPECT_STREQ("a", r.get_auth());
    // Four refused setters in the chain and one refused prefixed key make five lines, one for each
    // refusal.
    EXPECT_EQ(5u, log.lines().size());
    // 14 bytes of fixed fields and lengths plus four texts of one character each, so none of the
    // long texts got in.
    EXPECT_EQ(18u, r.size());

    // 65535 is the longest text accepted. The size then has 17 further bytes: the 14 fixed ones
    // and the three remaining one-character texts.
    const std::string most(65535, 'y');
    r.set_options(most.c_str());
    EXPECT_EQ(65535u + 17u, r.size());
}

TEST(RtRequestParse, BodiesThatEndAfterAnyCompleteText) {
    // Service of 6 bytes and nothing after it: 14 bytes in all.
    const Bytes svc_only = from_hex("00 00 00 05 02 01 00 06 53 45 52 56 49 43");
    RT_Request fresh;
    ASSERT_EQ(vorn::RT_NO_ERROR, fresh.deserialize(svc_only.data(), unsigned(svc_only.size())));
    EXPECT_EQ(5, fresh.get_tag());
    EXPECT_EQ(RT_Request::REQUEST_TYPE_SNAP, fresh.get_type());
    EXPECT_STREQ("SERVIC", fresh.get_service());
    EXPECT_STREQ("", fresh.get_key());

    // Texts a body does not carry keep their previous values.
    RT_Request kept("OLD", "OLDKEY", false, RT_Request::SYMBOL_TYPE_UNKNOWN, "opt", "tok");
    // Service and key are followed by an options length of 0, where the body ends. Options are
    // thus present and empty, which clears "opt", while the auth token is absent, so "tok" stays.
    const Bytes svc_key = from_hex("00 00 00 01 03 00 00 01 53 00 02 4B 4B 00 00");
    ASSERT_EQ(vorn::RT_NO_ERROR, kept.deserialize(svc_key.data(), unsigned(svc_key.size())));
    EXPECT_STREQ("S", kept.get_service());
    EXPECT_STREQ("KK", kept.get_key());
    EXPECT_STREQ("", kept.get_options());
    EXPECT_STREQ("tok", kept.get_auth());
}

TEST(RtRequestParse, RefusedBodiesLeaveTheRequestAsItWas) {
    struct BadCase {
        const char* name;
        const char* hex;
        const char* log;
    };
    const char* const short_log = "Parse overflow req must be >= 13 bytes";
    const char* const proto_log = "RT_Request. Protocol error!!";
    // The first body is stopped by its length alone. The others have 14 or 15 bytes, so they get
    // as far as their texts and fail there: a length of 9 with six bytes left, a single byte where
    // a two-byte key length is due, a token length of 2 with one byte left, or a byte left over
    // after the last text.
    const BadCase cases[] = {
        {"13 bytes", "00 00 00 01 01 00 00 00 00 00 00 00 00", short_log},
        {"one byte after the auth token", "00 00 00 01 01 00 00 00 00 00 00 00 00 00 41",
         proto_log},
        {"service longer than the body", "00 00 00 01 01 00 00 09 41 42 43 44 45 46", proto_log},
        {"one byte left before the key", "00 00 00 01 01 00 00 05 41 42 43 44 45 46", proto_log},
        {"auth token one byte short", "00 00 00 01 01 00 00 00 00 00 00 00 00 02 41", proto_log},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each text is filled and the tag is set to 77, so a field overwritten before the body was
        // refused would change the serialized form compared at the end. In the case with one byte
        // left before the key, the service has been read completely when the error shows.
        RT_Request r("SVC", "KEY", true, RT_Request::SYMBOL_TYPE_CUSIP, "opt", "tok");
        r.rep->tag = 77;
        const std::string before = to_hex(body_of(r));
        const Bytes body = from_hex(c.hex);
        // A new capture for each case, so that exactly one line can be expected from each refusal.
        qv_test::LogCapture log;
        EXPECT_EQ(vorn::RT_E_PROTOCOL, r.deserialize(body.data(), unsigned(body.size())));
        ASSERT_EQ(1u, log.lines().size());
        EXPECT_EQ(req_dump_line(c.log, body), log.lines()[0]);
        EXPECT_EQ(before, to_hex(body_of(r)));
    }
    RT_Request r;
    // A null source is reported as an invalid argument, although the length of 20 would be enough
    // for a body.
    EXPECT_EQ(vorn::RT_E_INVAL, r.deserialize(nullptr, 20));
}

// The storage's fields are the request's: callers write them directly (the
// server tag into `tag`), and the storage's own codec carries them.
TEST(RtRequestRep, FieldsWrittenDirectlyTravelThroughTheStorageCodec) {
    RT_Request req("SVC", "IBM", false);
    req.rep->tag = 42;
    req.rep->type = RT_Request::REQUEST_TYPE_SNAP;
    req.rep->options = "o";
    EXPECT_EQ(42, req.get_tag());
    EXPECT_TRUE(req.is_snapshot());
    // Refers to the storage inside `req`, not to a copy, so the codec works on the fields just
    // written.
    const vorn::RT_RequestRep& rep = *req.rep;
    // 14 fixed bytes plus "SVC", "IBM" and "o" give 14 + 3 + 3 + 1 = 21; the empty auth token adds
    // just its length, already counted.
    EXPECT_EQ(21u, rep.size());
    Bytes body(rep.size());
    unsigned written = 0;
    ASSERT_EQ(vorn::RT_NO_ERROR, rep.serialize(body.data(), &written));
    EXPECT_EQ(21u, written);
    EXPECT_EQ("00 00 00 2A 02 00 00 03 53 56 43 00 03 49 42 4D 00 01 6F 00 00", to_hex(body));
    vorn::RT_RequestRep back;
    ASSERT_EQ(vorn::RT_NO_ERROR, back.deserialize(body.data(), written));
    EXPECT_EQ(42, back.tag);
    EXPECT_EQ(RT_Request::REQUEST_TYPE_SNAP, back.type);
    EXPECT_EQ("IBM", back.key);
    EXPECT_EQ("o", back.options);

    // A text its 16-bit length cannot carry would corrupt the stream: the
    // body is refused and nothing is written.
    req.rep->auth_token.assign(65536, 'a');
    // The buffer has room for the whole oversized body, and its 0xEE fill makes a stray write
    // visible. Setting `written` to 9 shows that a refusal resets the count to 0.
    Bytes out(req.size(), 0xEE);
    written = 9;
    qv_test::LogCapture log;
    EXPECT_EQ(vorn::RT_E_LIMIT, req.serialize(out.data(), &written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(Bytes(req.size(), 0xEE), out);
    EXPECT_EQ(std::vector<std::string>{"RT_Request: a text of 65536 bytes cannot be sent (at most "
                                       "65535)"},
              log.lines());
}

TEST(RtRequestParse, FreeListIsNotKept) {
    qv_test::LogCapture log;
    // The call returns 0 and leaves one log line, so the capture has to exist before it.
    EXPECT_EQ(0u, vorn::RT_RequestRep::rep_freelist_total_size(true));
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ("RT_Request freeList is not maintained on Linux", log.lines()[0]);
}

}  // namespace
