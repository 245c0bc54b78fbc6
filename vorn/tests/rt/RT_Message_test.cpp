// Record messages: the wire body byte by byte (written, read back, written
// again), every refusal of a body with its log line and the message left as
// it was, the field storage (slot collisions, in-place updates, moves,
// limits), the text form with and without a default field map, and the
// number conversions of field values.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qv_bytes.h"
#include "qv_log_capture.h"
#include "vorn/rt/vorn_RT_FieldMap.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_MessageRep.h"
#include "vorn/text/vorn_HexDump.h"

using qv_test::Bytes;
using qv_test::from_hex;
using qv_test::to_hex;
using vorn::RT_Message;

namespace {

// Serializes `m` and returns the bytes written. The buffer is eight bytes longer than size() and
// is cut to the reported count, so a disagreement between the two shows as a failed check. The
// checks are EXPECT because gtest's fatal ASSERT macros return without a value and do not compile
// in a function that returns one.
Bytes msgt_body(const RT_Message& m) {
    Bytes out(m.size() + 8, 0xEE);
    unsigned written = 0;
    EXPECT_EQ(vorn::RT_NO_ERROR, m.serialize(out.data(), &written));
    EXPECT_EQ(m.size(), written);
    out.resize(written);
    return out;
}

// The value is built from pointer and length, so zero bytes inside it are kept. A null pointer
// from get becomes "<absent>", which keeps a missing field apart from one whose value is an empty
// text.
std::string msgt_value(const RT_Message& m, int fid) {
    int len = -1;
    const char* p = m.get(fid, &len);
    return p ? std::string(p, static_cast<size_t>(len)) : "<absent>";
}

// Gives the dump the refusal lines end with, so a test can put together the expected log line from
// its own input.
std::string msgt_dump(const Bytes& b) {
    std::ostringstream os;
    os << vorn::hex_dump(b.data(), b.size());
    return os.str();
}

std::string msgt_text(const RT_Message& m) {
    std::ostringstream os;
    os << m;
    return os.str();
}

// A message with some of everything, to see that a refused body leaves it be.
RT_Message msgt_full() {
    RT_Message m;
    m.set_tag(99);
    m.set_key("OLD");
    m.set_error(vorn::RT_E_NOT_FOUND, "gone");
    m.set_permissions("P1");
    // Fid 22 appears in none of the bodies that are read over this message, so finding it
    // afterwards means old content survived.
    m.append(22, "v22");
    return m;
}

}  // namespace

// Each body as the wire carries it; reading it back gives the same message.
TEST(RtMessageBody, WritesTheBodyByteExactlyAndReadsItBack) {
    // Layout the hex strings spell out: tag (4 bytes), flags (1), marker 66, key length (2) and
    // key, then the sections whose flag is set (80 error, 10 stale, 08 permissions), then the
    // block length (2) and the block. The block is a field count (1), the fids (2 each), then for
    // each value a length byte and its bytes. Numbers go high byte first except the fids, which go
    // low byte first: 300 is 2C 01.
    const struct {
        const char* name;
        std::function<void(RT_Message&)> build;
        const char* hex;
    } cases[] = {
        {"empty, key AB", [](RT_Message& m) { m.set_tag(1), m.set_key("AB"); },
         "00 00 00 01 00 66 00 02 41 42 00 01 00"},
        {"one field 300 = 12.5",
         [](RT_Message& m) {
             // Block length 8 is the count (1), one fid (2), the value's length byte (1) and the
             // four bytes of "12.5".
             m.set_tag(7);
             m.set_key("IBM");
             m.append(300, "12.5");
         },
         "00 00 00 07 00 66 00 03 49 42 4D 00 08 01 2C 01 04 31 32 2E 35"},
        {"error -58 travels as FF C6",
         [](RT_Message& m) {
             // Tag -2 travels in two's complement as FF FF FF FE. A non-zero error sets two flag
             // bits, 80 and 40, which gives C0.
             m.set_tag(-2);
             m.set_error(vorn::RT_E_PROTOCOL, "bad");
         },
         "FF FF FF FE C0 66 00 00 FF C6 00 03 62 61 64 00 01 00"},
        {"stale and permissions, in that order",
         [](RT_Message& m) {
             // The setters run in the opposite order to the sections on the wire, so the writer's
             // order cannot come from the calls. 65535 is the largest fid two bytes can hold, and
             // its empty value still takes a length byte: 1 + 2 + 1 = 4.
             m.set_permissions("pq");
             m.set_stale(true, "s");
             m.append(65535, "", 0);
         },
         "00 00 00 00 18 66 00 00 00 01 73 00 02 70 71 00 04 01 FF FF 00"},
        {"error 0 with a text: closed, no section",
         [](RT_Message& m) { m.set_error(vorn::RT_NO_ERROR, "fine"); },
         "00 00 00 00 40 66 00 00 00 01 00"},
        {"stale cleared: no section",
         [](RT_Message& m) {
             // Clearing must drop the flag bit as well as the text: the reader decides by the
             // flags whether a section follows, so a bit left set would make it take the block
             // length for a text length.
             m.set_stale(true, "why");
             m.set_stale(false);
         },
         "00 00 00 00 00 66 00 00 00 01 00"},
        {"in-place shrink: slack dropped, runs joined",
         [](RT_Message& m) {
             // Both updates leave unused bytes in the storage that must not reach the wire. The
             // block is the count (1), three fids (6) and values of 2, 2 and 1 bytes with their
             // lengths: 12, or 0C.
             m.append(1, "aaaa");
             m.append(2, "b");
             m.append(3, "cc");
             m.set(1, "x");  // area 5, one byte used + 1 length
             m.set(3, "");   // area 3, 1 used
         },
         "00 00 00 00 00 66 00 00 00 0C 03 01 00 02 00 03 00 01 78 01 62 00"},
        {"flags pass as they are",
         [](RT_Message& m) {
             // The four calls give 27, which has four bits set. A message starts with flags 0 and
             // counts as aggregatable, so set_aggregatable(false) sets a bit where one might
             // expect it to clear one.
             m.set_complete(true).set_aggregatable(false).set_aggregated(true).set_response_flag(
                 true);
         },
         "00 00 00 00 27 66 00 00 00 01 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Message m;
        c.build(m);
        const Bytes body = msgt_body(m);
        EXPECT_EQ(c.hex, to_hex(body));

        // Read into a fresh message and into one full of other content.
        RT_Message fresh, used = msgt_full();
        // The message time is 0 until a body has been read in; the check after the read expects it
        // to be set.
        EXPECT_EQ(0u, fresh.get_msg_time());
        ASSERT_EQ(vorn::RT_NO_ERROR,
                  fresh.deserialize(body.data(), static_cast<unsigned>(body.size())));
        ASSERT_EQ(vorn::RT_NO_ERROR,
                  used.deserialize(body.data(), static_cast<unsigned>(body.size())));
        // Field 22 came from msgt_full, so a successful read replaces the fields and does not
        // merge with them.
        EXPECT_FALSE(used.exists(22));
        EXPECT_EQ(c.hex, to_hex(msgt_body(used)));
        const RT_Message& back = fresh;
        EXPECT_EQ(c.hex, to_hex(msgt_body(back)));
        EXPECT_EQ(m.get_tag(), back.get_tag());
        EXPECT_EQ(m.get_flags(), back.get_flags());
        EXPECT_EQ(m.get_error(), back.get_error());
        EXPECT_NE(0u, back.get_msg_time());
        ASSERT_EQ(m.count(), back.count());
        for (int i = 0; i < m.count(); ++i) {
            // Fields are compared by index, not by fid, because the order of the fields is part of
            // what the body carries.
            const vorn::RT_FidField a = m.get_by_idx(i), b = back.get_by_idx(i);
            EXPECT_EQ(a.fid, b.fid);
            EXPECT_EQ(a.data.to_string(), b.data.to_string());
        }
    }
}

// Index slots left by earlier content must not find fields that are gone.
TEST(RtMessageBody, ReadingOverEarlierFieldsFindsOnlyTheNewOnes) {
    // Fids 5 and 517 differ by 512 and land in the same index slot. A lookup of 5 after the read
    // therefore reaches the entry of 517 and has to compare the fid itself. Fid 6 covers the other
    // case: a slot the new body does not fill but the old content did.
    RT_Message m;
    m.append(5, "five");
    m.append(6, "six");
    // One field, 517, which shares slot 5 and bloom bit 5 with fid 5.
    const Bytes body = from_hex("00 00 00 01 00 66 00 00 00 05 01 05 02 01 61");
    ASSERT_EQ(vorn::RT_NO_ERROR, m.deserialize(body.data(), static_cast<unsigned>(body.size())));
    EXPECT_EQ("<absent>", msgt_value(m, 5));
    EXPECT_EQ("<absent>", msgt_value(m, 6));
    EXPECT_EQ("a", msgt_value(m, 517));
    // Appending after the read shows that the index and the storage are still usable: 6 has to be
    // added as a new second field, behind 517.
    ASSERT_EQ(vorn::RT_NO_ERROR, m.append(6, "new"));
    EXPECT_EQ("new", msgt_value(m, 6));
    // Block length 0B is the count (1), two fids (4), "a" with its length (2) and "new" with its
    // length (4).
    EXPECT_EQ("00 00 00 01 00 66 00 00 00 0B 02 05 02 06 00 01 61 03 6E 65 77",
              to_hex(msgt_body(m)));
}

TEST(RtMessageBody, ReaderIgnoresTheMarkerAndSignExtendsTheErrorCode) {
    RT_Message m;
    // The sixth byte is 00 here where the writer puts 66, and the body is accepted all the same.
    // Flags C0 announce an error section with code FF C6 and the one-byte text "E".
    const Bytes body =
        from_hex("00 00 00 05 C0 00 00 01 4B FF C6 00 01 45 00 06 01 0A 00 02 68 69");
    ASSERT_EQ(vorn::RT_NO_ERROR, m.deserialize(body.data(), static_cast<unsigned>(body.size())));
    EXPECT_EQ(5, m.get_tag());
    // FF C6 has to be read as a signed 16-bit number, -58. Without the sign extension it would
    // come out as 65478 and match no error code.
    EXPECT_EQ(vorn::RT_E_PROTOCOL, m.get_error());
    int len = 0;
    const char* desc = m.get_error_description(&len);
    EXPECT_EQ("E", std::string(desc, static_cast<size_t>(len)));
    EXPECT_EQ("K", std::string(m.get_key()));
    EXPECT_EQ("hi", msgt_value(m, 10));
    // Written back with the marker the writer always puts there.
    EXPECT_EQ("00 00 00 05 C0 66 00 01 4B FF C6 00 01 45 00 06 01 0A 00 02 68 69",
              to_hex(msgt_body(m)));
}

// Every refused body: its result, its one log line as spelled (with the dump
// of the whole input) or none, and the message exactly as before the call.
TEST(RtMessageBody, RefusedBodiesAreNamedAndLeaveTheMessageAsItWas) {
    const std::string data_len0 = "msg deserialzation data_len == 0 for msg: ";
    // The numbers in an overflow line are the offset the parser needs next and the input's length.
    // In "key longer than the body" the key starts at offset 8 and claims FF FF bytes: 8 + 65535 =
    // 65543 > 9. In "stale text cut" the text starts at 10 and claims 5: 15 > 11. The header is
    // asked for as one piece of 6 bytes, so 3 bytes give 6 > 3. Underflow is the reverse: parsing
    // ended at 11 with 12 bytes given.
    const struct {
        const char* name;
        const char* hex;
        std::string log_prefix;  // the line is this and the dump of the input; "": none
    } cases[] = {
        {"block length 0", "00 00 00 01 00 66 00 00 00 00", data_len0},
        {"block too short for its ids", "00 00 00 01 00 66 00 00 00 02 01 05", data_len0},
        // The field count and the field data disagree: refused without a line.
        {"count says 2, data holds 3 fields",
         "00 00 00 01 00 66 00 00 00 0B 02 01 00 02 00 01 41 01 42 01 43", ""},
        {"count says 2, data holds 1 field", "00 00 00 01 00 66 00 00 00 07 02 01 00 02 00 01 41",
         ""},
        {"a value reaching past the block", "00 00 00 01 00 66 00 00 00 05 01 01 00 05 41", ""},
        {"count above 254", "00 00 00 01 00 66 00 00 00 01 FF",
         "msg deserialization field count 255 > 254 for msg: "},
        {"one byte left over", "00 00 00 01 00 66 00 00 00 01 00 00",
         "Parse underflow! 11 < 12 Buf: "},
        {"one byte short", "00 00 00 01 00 66 00 02 41 42 00 01", "Parse overflow! 13 > 12 Buf: "},
        {"key longer than the body", "00 00 00 01 00 66 FF FF 41",
         "Parse overflow! 65543 > 9 Buf: "},
        {"error section cut", "00 00 00 01 80 66 00 00 FF", "Parse overflow! 10 > 9 Buf: "},
        {"stale text cut", "00 00 00 01 10 66 00 00 00 05 41", "Parse overflow! 15 > 11 Buf: "},
        {"permissions length cut", "00 00 00 01 08 66 00 00 00", "Parse overflow! 10 > 9 Buf: "},
        {"header cut", "00 00 00", "Parse overflow! 6 > 3 Buf: "},
        {"empty", "", "Parse overflow! 6 > 0 Buf: "},
    };
    qv_test::LogCapture capture(vorn::VORN_LOG_WARN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        // A new full message per case, so that a change made by one refusal cannot hide in the
        // next case's snapshot.
        RT_Message m = msgt_full();
        const Bytes before = msgt_body(m);
        const Bytes in = from_hex(c.hex);
        // Stands in for the data of an empty vector, whose data() may be null. A null pointer is
        // refused with RT_E_INVAL, as the last part of this test shows, and the "empty" case would
        // then miss the parser.
        const uint8_t none = 0;
        EXPECT_EQ(vorn::RT_E_PROTOCOL,
                  m.deserialize(in.empty() ? &none : in.data(), static_cast<unsigned>(in.size())));
        if (c.log_prefix.empty()) {
            EXPECT_TRUE(capture.lines().empty());
        } else {
            ASSERT_EQ(1u, capture.lines().size());
            EXPECT_EQ(c.log_prefix + msgt_dump(in), capture.lines()[0]);
        }
        EXPECT_EQ(to_hex(before), to_hex(msgt_body(m)));
        EXPECT_EQ(99, m.get_tag());
        EXPECT_EQ(vorn::RT_E_NOT_FOUND, m.get_error());
        // A refused body must not stamp the message time either; msgt_full has read nothing in, so
        // it is still 0.
        EXPECT_EQ(0u, m.get_msg_time());
    }
    capture.clear();
    RT_Message m = msgt_full();
    // A null buffer is a caller's mistake and not a bad body, hence the different code and no log
    // line, even with a length of 4.
    EXPECT_EQ(vorn::RT_E_INVAL, m.deserialize(nullptr, 4));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(99, m.get_tag());
}

TEST(RtMessageFields, SharedSlotsInPlaceUpdatesAndMoves) {
    RT_Message m;
    // 5 and 517 share slot 5.
    m.append(5, "five");
    m.append(517, "five-one-seven");
    EXPECT_EQ("five", msgt_value(m, 5));
    EXPECT_EQ("five-one-seven", msgt_value(m, 517));
    // Erasing one of two fields that share a slot must leave the other reachable. An erase that
    // simply emptied the slot would lose fid 5.
    m.erase(517);
    EXPECT_EQ("five", msgt_value(m, 5));
    EXPECT_FALSE(m.exists(517));
    m.erase(517);  // absent: nothing happens
    EXPECT_EQ(1, m.count());

    m.append(6, "sixsix");
    m.append(7, "seven");
    const unsigned size_before = m.size();
    // "sixsix" shrinks to "6", so size() drops by 5 at once: it counts the bytes to be sent, not
    // the storage the field still occupies.
    ASSERT_EQ(vorn::RT_NO_ERROR, m.set(6, "6"));
    EXPECT_EQ(size_before - 5, m.size());
    EXPECT_EQ(6, m.get_by_idx(1).fid);  // kept its place
    // Field 6 has unused bytes behind its value at this point. The erase has to account for them,
    // or size() would no longer match what serialize writes and the lookup of 7, stored behind it,
    // would go wrong.
    m.erase(6);
    EXPECT_EQ(m.size(), msgt_body(m).size());
    EXPECT_EQ("seven", msgt_value(m, 7));

    // A longer value moves the field to the end.
    ASSERT_EQ(vorn::RT_NO_ERROR, m.set(5, "a longer five"));
    // "a longer five" does not fit where "five" was stored, so field 5 now comes after 7 in index
    // order.
    EXPECT_EQ(5, m.get_by_idx(m.count() - 1).fid);
    EXPECT_EQ("a longer five", msgt_value(m, 5));
    // A value taken from the message itself survives the move.
    int len = 0;
    // `own` points into the message's own storage. The set and the append below both read their
    // source from the message they are changing, so the bytes must be kept intact until they are
    // copied.
    const char* own = m.get(7, &len);
    ASSERT_EQ(vorn::RT_NO_ERROR, m.set(5, own, len));
    ASSERT_EQ(vorn::RT_NO_ERROR, m.append(8, m.get(5, &len), len));
    EXPECT_EQ("seven", msgt_value(m, 8));
    // set on an absent fid appends.
    ASSERT_EQ(vorn::RT_NO_ERROR, m.set(900, "n"));
    EXPECT_EQ(900, m.get_by_idx(m.count() - 1).fid);

    std::vector<int> order;
    for (const vorn::RT_FidField& f : m) order.push_back(f.fid);
    // Of 5, 6 and 7, field 6 was erased and 5 moved behind 7; then 8 was appended and 900 added by
    // set. An erase keeps the order of the remaining fields.
    EXPECT_EQ((std::vector<int>{7, 5, 8, 900}), order);

    // The index just below and just above the valid range. fid and len start at 1, so the zeros
    // checked below must have been written by the call.
    for (int idx : {-1, m.count()}) {
        int fid = 1;
        len = 1;
        EXPECT_EQ(nullptr, m.get_by_idx(idx, &fid, &len));
        EXPECT_EQ(0, fid);
        EXPECT_EQ(0, len);
    }
    EXPECT_EQ(nullptr, m.get(4, &len));
    EXPECT_EQ(0, len);
    EXPECT_FALSE(m.get(4));
    EXPECT_TRUE(m.get(7));
}

// The storage's named limits, and the iterator's members: the message, the
// current field and its index.
TEST(RtMessageFields, StorageLimitsAndIteratorMembers) {
    // 255 and 65535 are what the one-byte value length and the two-byte fid can carry.
    // MAX_KEY_SIZE does not bound set_key: the next test sends a key of 65535 bytes.
    EXPECT_EQ(254, vorn::RT_MessageRep::MAX_FIDS_PER_MSG);
    EXPECT_EQ(255, vorn::RT_MessageRep::MAX_FID_VALUE_SZ);
    EXPECT_EQ(65535, vorn::RT_MessageRep::MAX_FID);
    EXPECT_EQ(255, vorn::RT_MessageRep::MAX_KEY_SIZE);
    EXPECT_EQ(32, vorn::RT_MessageRep::DEF_KEY_SIZE);

    RT_Message m;
    // The larger fid goes in first, so the checks tell insertion order from an order by fid.
    m.append(30, "c");
    m.append(10, "a");
    RT_Message::const_iterator it = m.begin();
    EXPECT_EQ(&m, it.msg);
    EXPECT_EQ(0, it.idx);
    EXPECT_EQ(30, it.field.fid);
    EXPECT_EQ("c", it.field.data.to_string());
    ++it;
    EXPECT_EQ(1, it.idx);
    EXPECT_EQ(10, it.field.fid);
    EXPECT_EQ("a", it.field.data.to_string());
    ++it;
    // Stepping past the last field leaves the index at count() with a null data pointer, and that
    // state compares equal to end().
    EXPECT_EQ(m.count(), it.idx);
    EXPECT_EQ(nullptr, it.field.data.ptr);
    EXPECT_TRUE(it == m.end());
}

// Every limit refuses and leaves the message byte for byte as it was.
TEST(RtMessageFields, LimitsRefuseAndChangeNothing) {
    RT_Message m;
    m.set_key("K");
    // Fids 0 to 253 fill the message to its limit of 254 fields; 0 is a valid fid. Field 3 exists,
    // so the calls of set on it below take the update path.
    for (int fid = 0; fid < 254; ++fid) ASSERT_EQ(vorn::RT_NO_ERROR, m.append(fid, "v"));
    const std::string big_value(256, 'x');
    const std::string big_text(65536, 't');
    const Bytes before = msgt_body(m);
    // The calls run one after another on the same full message, which works because a refusal
    // changes nothing. Fid 65536 would also be one field too many, yet RT_E_INVAL is expected: the
    // fid's range is checked before the field count.
    const struct {
        const char* name;
        std::function<vorn::rt_errno()> call;
        vorn::rt_errno expected;
    } cases[] = {
        {"255th field", [&] { return m.append(300, "v"); }, vorn::RT_E_LIMIT},
        {"value of 256 bytes, set", [&] { return m.set(3, big_value.data(), 256); },
         vorn::RT_E_LIMIT},
        {"NUL-terminated value of 256 bytes", [&] { return m.set(3, big_value.c_str()); },
         vorn::RT_E_LIMIT},
        {"fid above 65535", [&] { return m.set(65536, "v"); }, vorn::RT_E_INVAL},
        {"negative length", [&] { return m.set(3, "v", -1); }, vorn::RT_E_INVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, c.call());
        EXPECT_EQ(254, m.count());
        EXPECT_EQ(to_hex(before), to_hex(msgt_body(m)));
    }
    // The largest of each still fits.
    RT_Message fit;
    EXPECT_EQ(vorn::RT_NO_ERROR, fit.append(1, big_value.data(), 255));
    // The key takes 65535 of big_text's 65536 bytes, the most its length can say. The whole body
    // is then 8 + 65535 + 2 + 259 = 65804 bytes, so a total kept in 16 bits would not do.
    fit.set_key(big_text.data(), 65535);
    RT_Message back;
    const Bytes body = msgt_body(fit);
    ASSERT_EQ(vorn::RT_NO_ERROR, back.deserialize(body.data(), static_cast<unsigned>(body.size())));
    EXPECT_EQ(std::string(255, 'x'), msgt_value(back, 1));
    int key_len = 0;
    back.get_key(&key_len);
    EXPECT_EQ(65535, key_len);
}

// The text setters chain; a text its 16-bit length cannot carry changes
// nothing, is logged, and keeps serialize refusing until it is set again.
TEST(RtMessageFields, TextSettersChainAndRefuseWhatTheWireCannotCarry) {
    RT_Message m;
    RT_Message& same = m.set_key("IBM")
                           .set_permissions("P1")
                           .set_stale(true, "late")
                           .set_error(vorn::RT_E_NOT_FOUND, "gone");
    EXPECT_EQ(&m, &same);
    // 80 + 40 + 10 + 08. set_error with a non-zero code sets ERR and FIN together.
    EXPECT_EQ(0xD8, m.get_flags());  // ERR, FIN, STL, PER
    EXPECT_STREQ("IBM", m.get_key());
    EXPECT_STREQ("late", m.get_stale_reason());
    EXPECT_EQ(&m, &m.set_key("K", 1)
                       .set_permissions("", 0)
                       .set_stale(false, "", 0)
                       .set_error(vorn::RT_NO_ERROR, "", 0));
    // Emptying the texts clears PER, STL and ERR, but FIN stays: set_error closes the message even
    // with RT_NO_ERROR.
    EXPECT_EQ(0x40, m.get_flags());

    const std::string big(65536, 't');
    const struct {
        const char* name;
        // The two functions of a case work on the same text, since a refusal is lifted by giving
        // that text a value that fits or by dropping it.
        std::function<RT_Message&(RT_Message&)> refused;
        std::function<RT_Message&(RT_Message&)> again;  // sets or drops that text
        vorn::rt_errno expected;
        const char* log;
    } cases[] = {
        {"key", [&](RT_Message& x) -> RT_Message& { return x.set_key(big.data(), 65536); },
         [](RT_Message& x) -> RT_Message& { return x.set_key("NEW"); }, vorn::RT_E_LIMIT,
         "RT_Message::set_key refused a text of length 65536 or more e:-57"},
        {"key, NUL-terminated",
         [&](RT_Message& x) -> RT_Message& { return x.set_key(big.c_str()); },
         [](RT_Message& x) -> RT_Message& { return x.set_key(""); }, vorn::RT_E_LIMIT,
         "RT_Message::set_key refused a text of length 65536 or more e:-57"},
        {"permissions",
         [&](RT_Message& x) -> RT_Message& { return x.set_permissions(big.c_str()); },
         [](RT_Message& x) -> RT_Message& { return x.set_permissions("", 0); }, vorn::RT_E_LIMIT,
         "RT_Message::set_permissions refused a text of length 65536 or more e:-57"},
        {"stale reason",
         [&](RT_Message& x) -> RT_Message& { return x.set_stale(true, big.data(), 70000); },
         [](RT_Message& x) -> RT_Message& { return x.set_stale(false); }, vorn::RT_E_LIMIT,
         "RT_Message::set_stale refused a text of length 70000 or more e:-57"},
        {"error text",
         [&](RT_Message& x) -> RT_Message& { return x.set_error(vorn::RT_E_UNKNOWN, big.c_str()); },
         [](RT_Message& x) -> RT_Message& { return x.set_error(vorn::RT_E_UNKNOWN, "short"); },
         vorn::RT_E_LIMIT, "RT_Message::set_error refused a text of length 65536 or more e:-57"},
        {"negative length", [](RT_Message& x) -> RT_Message& { return x.set_key("K", -1); },
         [](RT_Message& x) -> RT_Message& { return x.set_key("K", 1); }, vorn::RT_E_INVAL,
         "RT_Message::set_key refused a text of length -1 e:-59"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RT_Message x = msgt_full();
        const std::string text_before = msgt_text(x);
        // Taken before the refused call, because serialize fails after it and msgt_body could not
        // be used then. That is also why the check afterwards compares size() and not the bytes.
        const Bytes body_before = msgt_body(x);
        {
            qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
            EXPECT_EQ(&x, &c.refused(x));
            ASSERT_EQ(1u, log.lines().size());
            // The logged line only has to begin with the expected text; whatever follows it is
            // left open.
            EXPECT_EQ(0u, log.lines()[0].find(c.log)) << log.lines()[0];
        }
        // The text form includes flags and error code, so a refused set_stale(true, ...) or
        // set_error must leave those alone too, not just the text.
        EXPECT_EQ(text_before, msgt_text(x));
        EXPECT_EQ(body_before.size(), x.size());
        EXPECT_EQ(c.expected, x.text_refusal());
        // The caller learns of it when the message is to be sent, and so does
        // a copy; nothing is written.
        const RT_Message copy(x);
        for (const RT_Message* y : {static_cast<const RT_Message*>(&x), &copy}) {
            Bytes out(x.size(), 0xEE);
            // Starts at 7 so that the 0 expected after the refusal must have been written by
            // serialize. The EE filling likewise shows that no byte of the buffer was touched.
            unsigned written = 7;
            EXPECT_EQ(c.expected, y->serialize(out.data(), &written));
            EXPECT_EQ(0u, written);
            EXPECT_EQ(Bytes(x.size(), 0xEE), out);
        }
        c.again(x);
        EXPECT_EQ(vorn::RT_NO_ERROR, x.text_refusal());
        Bytes out(x.size());
        unsigned written = 0;
        EXPECT_EQ(vorn::RT_NO_ERROR, x.serialize(out.data(), &written));
        EXPECT_EQ(x.size(), written);
    }
    // reset() drops the texts and their refusals; a body read in replaces
    // them as well.
    RT_Message r = msgt_full();
    r.set_key(big.data(), 65536).reset();
    // reset() drops tag, key, error and permissions but keeps the fields: field 22 is still there
    // as 16 00, length 3, "v22", in a block of 1 + 2 + 1 + 3 = 7 bytes.
    EXPECT_EQ("00 00 00 00 00 66 00 00 00 07 01 16 00 03 76 32 32", to_hex(msgt_body(r)));
    RT_Message x = msgt_full();
    x.set_key(big.data(), 65536);
    const Bytes body = msgt_body(msgt_full());
    // The body brings its own key, so the earlier refusal no longer stands and the message can be
    // serialized again.
    ASSERT_EQ(vorn::RT_NO_ERROR, x.deserialize(body.data(), unsigned(body.size())));
    EXPECT_EQ(to_hex(body), to_hex(msgt_body(x)));
}

TEST(RtMessageFields, TextsFlagsResetClearAndCopies) {
    RT_Message m;
    m.set_tag(3);
    m.set_key("KEY");
    m.set_permissions("perm");
    EXPECT_TRUE(m.is_permissioned());
    m.set_permissions("");
    EXPECT_FALSE(m.is_permissioned());
    int len = 9;
    EXPECT_STREQ("", m.get_permissions(&len));
    EXPECT_EQ(0, len);

    m.set_error(vorn::RT_NO_ERROR, "text");
    // Code 0 closes the message without making it an error, and its text is dropped: the
    // description reads back empty.
    EXPECT_TRUE(m.is_closed());
    EXPECT_FALSE(m.is_error());
    EXPECT_STREQ("", m.get_error_description(&len));
    m.set_stale(true, "r");
    m.set_stale(false);
    EXPECT_STREQ("", m.get_stale_reason(&len));
    EXPECT_EQ(0, len);
    m.append(10, "x");

    RT_Message copy(m);
    RT_Message assigned;
    assigned = m;
    // "changed" is longer than "x", so the source has to store field 10 anew. Neither copy may see
    // that, or the new key.
    m.set(10, "changed");
    m.set_key("NEW");
    for (const RT_Message* c : {&copy, &assigned}) {
        EXPECT_EQ(3, c->get_tag());
        EXPECT_STREQ("KEY", c->get_key());
        EXPECT_EQ("x", msgt_value(*c, 10));
        EXPECT_TRUE(c->is_closed());
    }

    m.reset();
    EXPECT_EQ(0, m.get_tag());
    EXPECT_EQ(0, m.get_flags());
    EXPECT_STREQ("", m.get_key(&len));
    // reset() keeps the fields, while clear() below removes them as well and leaves the smallest
    // body, 11 bytes.
    EXPECT_EQ(1, m.count());
    m.clear();
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(m.exists(10));
    EXPECT_EQ("00 00 00 00 00 66 00 00 00 01 00", to_hex(msgt_body(m)));

    qv_test::LogCapture capture(vorn::VORN_LOG_WARN);
    EXPECT_EQ(0u, vorn::RT_MessageRep::rep_freelist_size());
    EXPECT_EQ(0u, vorn::RT_MessageRep::rep_freelist_total_size(true));
    // The two calls above write one line between them, and both return 0.
    EXPECT_EQ(std::vector<std::string>{"RT_Message freeList is not maintained on Linux"},
              capture.lines());
}

TEST(RtMessagePrinter, TextFormWithAndWithoutTheDefaultFieldMap) {
    const vorn::RT_FieldMap* previous = vorn::RT_FieldMap::set_default(nullptr);
    RT_Message m;
    m.set_tag(7);
    m.set_key("IBM");
    m.set_complete(true);
    m.append(300, "12.5");
    m.append(10, "");
    // Size is the serialized size: 6 + 2 + 3 for header and key, 2 for the block length, and 1 + 4
    // + 5 + 1 for the block, 24 in all. AGB appears although nothing set it, and an empty value
    // has its own form with {}.
    EXPECT_EQ(
        "  T:7 K:IBM E:0 Flags:CMP:AGB\n"
        "  NumFids = 2 Size = 24\n"
        "     {NOMAP}[300] Val = 12.5 Size=4\n"
        "     {NOMAP}[10] Val = {} Size = 0\n",
        msgt_text(m));

    const std::string xml = "<Fields>\n<Field name=\"LAST_1\" id=\"300\" type=\"4\"/>\n</Fields>\n";
    vorn::RT_FieldMap* map = vorn::RT_FieldMap::create(xml.data(), xml.size(), false);
    ASSERT_NE(nullptr, map);
    vorn::RT_FieldMap::set_default(map);
    RT_Message e;
    e.set_tag(-1);
    e.set_key(std::string("A\0B", 3).data(), 3);  // printed up to the zero byte
    e.set_error(vorn::RT_E_ACCESS, "denied");
    e.set_stale(true, "late");
    e.set_permissions("p");
    e.set_aggregatable(false);
    e.set_aggregated(true);
    e.set_response_flag(true);
    // An octal escape takes at most three digits, so the literal is '1', a zero byte and '2'. The
    // explicit lengths carry the zero byte through.
    e.append(300, std::string("1\0002", 3).data(), 3);  // values in full
    e.append(11, "k");
    // Size 43 is 11 for header and key, 10 for the error, 6 for the stale reason, 3 for the
    // permissions and 2 + 11 for the fields. The key counts with 3 bytes though printing stops
    // after "A". The response flag has no name in the list.
    EXPECT_EQ(
        "  T:-1 K:A E:-64 Flags:ERR:FIN:STL:PER:AGD\n"
        "  error desc-> denied\n"
        "  stale reas-> late\n"
        "  permissions-> p\n"
        "  NumFids = 2 Size = 43\n"
        "     LAST_1[300] Val = " +
            std::string("1\0002", 3) +
            " Size=3\n"
            "     ????[11] Val = k Size=1\n",
        msgt_text(e));
    // The earlier default goes back first, so the map is no longer the default when it is
    // destroyed and the restored one stays in place for other tests.
    vorn::RT_FieldMap::set_default(previous);
    vorn::RT_FieldMap::destroy(map);
}

TEST(RtMessageNumbers, ConversionsOfFieldValues) {
    // `n` bounds the conversion, not a terminating zero: "12345" with 3 gives 123. Leading blanks
    // are skipped, and blanks alone, no bytes or a negative length give 0.
    const struct {
        const char* bytes;
        int n;
        int as_int;
    } int_cases[] = {
        {"  -42", 5, -42}, {"+7", 2, 7},      {"007", 3, 7}, {"", 0, 0},
        {"   ", 3, 0},     {"12345", 3, 123}, {"-1", -1, 0},
    };
    for (const auto& c : int_cases) EXPECT_EQ(c.as_int, vorn::str_to_int(c.bytes, c.n)) << c.bytes;
    EXPECT_EQ(7u, vorn::str_to_uint("007", 3));
    EXPECT_EQ(9u, vorn::str_to_uint(" 9", 2));
    EXPECT_EQ(0u, vorn::str_to_uint("   ", 3));
    EXPECT_EQ(0, vorn::str_to_int(nullptr, 3));
    EXPECT_EQ(0u, vorn::str_to_uint(nullptr, 3));
    EXPECT_EQ(0.0, vorn::str_to_double(nullptr, 3));
    // Five bytes cover "12.50" and stop before the letters.
    EXPECT_DOUBLE_EQ(12.5, vorn::str_to_double("12.50xyz", 5));
    EXPECT_DOUBLE_EQ(-0.25, vorn::str_to_double("-0.25", 5));

    RT_Message m;
    m.append(1, "  -42");
    m.append(2, "3.5");
    m.append(4, "0042");
    EXPECT_EQ(-42, m.get(1).to_int());
    EXPECT_DOUBLE_EQ(3.5, m.get(2).to_double());
    // Leading zeros do not mean octal: "0042" is 42, not 34.
    EXPECT_EQ(42u, m.get(4).to_uint());
    EXPECT_EQ("3.5", m.get(2).to_string());
    // Field 3 was not appended. The result for an absent field can still be used and converts to
    // 0.
    EXPECT_EQ(0, m.get(3).to_int());
    EXPECT_TRUE(m.get(3).empty());
}
