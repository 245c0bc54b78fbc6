// The factories: the encoding chosen by the first byte of received bytes, an
// empty message by protocol number, and the preferred encoding read from
// "message/preferred.conf" along CONFIG_PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "MD/MD_IterMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_MsgT.h"
#include "MD/MD_mInt.h"
#include "md_test_dictionary.h"
#include "qv_bytes.h"

using namespace md_test;
using MD::MD_Message;
using qv_test::bytes_of;

namespace {

// GoogleTest builds a new fixture for each test, so every test starts with its own dictionary and
// its own configuration directory.
class Factory : public ::testing::Test {
protected:
    TestDictionary dict;

    void writePreference(const std::string& content) {
        dict.dir().write("message/preferred.conf", content);
    }
};

}  // namespace

// The same field, id 10 with value 5, is written in three encodings, so one set of checks serves
// all of them. The value takes one byte in mInt, four bytes low byte first in IterMap and four
// bytes high byte first in MsgT.
TEST_F(Factory, FirstByteChoosesTheEncoding) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        unsigned protocol;
        // Number of leading bytes that mark the encoding: one for mInt and IterMap, the four magic
        // bytes for MsgT. The overwrite at the end of the loop starts after them.
        std::size_t header;
    };
    const Case cases[] = {
        // mInt: id 10, L 1, 5.
        {"mInt", {6, 10, 0, 1, 5}, MD::PROTOCOLS::MINT, 1},
        // IterMap: id 10, 4-byte INT 5.
        {"IterMap", {1, 10, 0, 5, 0, 0, 0}, MD::PROTOCOLS::ITERMAP, 1},
        // MsgT: magic, id 10, type INT, L 4, big-endian 5.
        {"MsgT",
         {0x48, 0x58, 0x51, 0x31, 0, 10, 0, 2, 0, 0, 0, 4, 0, 0, 0, 5},
         MD::PROTOCOLS::MSGT,
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate, writable copy, so that c.bytes stays intact as the reference once the input
        // is overwritten.
        std::vector<uint8_t> input = c.bytes;
        std::unique_ptr<MD_Message> msg =
            MD_Message::createFromBytes(input.data(), static_cast<uint32_t>(input.size()));
        ASSERT_TRUE(msg);
        EXPECT_EQ(c.protocol, msg->protocol());
        EXPECT_EQ(c.bytes, bytes_of(*msg));
        int32_t value = 0;
        EXPECT_TRUE(msg->getInt(F_INT, value));
        EXPECT_EQ(5, value);
        EXPECT_EQ(1u, msg->fieldCount());

        // The message holds its own copy: the caller's bytes may change.
        std::fill(input.begin() + c.header, input.end(), 0xEE);
        EXPECT_EQ(c.bytes, bytes_of(*msg));
    }
    // Matching bytes and protocol number do not prove the class, so the dynamic type is checked
    // too. The sizes 5, 7 and 16 are the full lengths of the three cases. The temporary message
    // dies with the statement, so the pointer may only be compared, not kept.
    EXPECT_NE(nullptr,
              dynamic_cast<MD::mInt*>(MD_Message::createFromBytes(cases[0].bytes.data(), 5).get()));
    EXPECT_NE(nullptr, dynamic_cast<MD::IterMap*>(
                           MD_Message::createFromBytes(cases[1].bytes.data(), 7).get()));
    EXPECT_NE(nullptr, dynamic_cast<MD::MsgT*>(
                           MD_Message::createFromBytes(cases[2].bytes.data(), 16).get()));
}

TEST_F(Factory, UnknownFirstByteOrNoBytesGiveAnEmptyPointerSilently) {
    testing::internal::CaptureStderr();
    // The values surround the accepted first bytes 1, 6 and 72 (0x48, the start of the MsgT
    // magic). What follows is a well-formed mInt record, so only the first byte can cause the
    // refusal.
    for (uint8_t first : {0, 2, 3, 5, 7, 71, 73, 255}) {
        const uint8_t bytes[] = {first, 10, 0, 1, 5};
        EXPECT_FALSE(MD_Message::createFromBytes(bytes, sizeof bytes)) << int(first);
    }
    // The byte 6 would select mInt, so the call with length 0 shows that the length is respected
    // before the byte counts.
    const uint8_t one[] = {6};
    EXPECT_FALSE(MD_Message::createFromBytes(nullptr, 5));
    EXPECT_FALSE(MD_Message::createFromBytes(one, 0));
    EXPECT_FALSE(MD_Message::createFromBytes(nullptr, 0, MD_Message::DEFAULT_ALLOCATOR));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

TEST_F(Factory, HeaderOnlyGivesAnEmptyMessage) {
    const uint8_t mint[] = {6};
    const uint8_t itermap[] = {1};
    const uint8_t msgt[] = {0x48, 0x58, 0x51, 0x31};
    // Only the first element spells out the pair type; the braced ones after it take their type
    // from it.
    for (auto [bytes, size] :
         {std::pair<const uint8_t*, uint32_t>{mint, 1}, {itermap, 1}, {msgt, 4}}) {
        std::unique_ptr<MD_Message> msg = MD_Message::createFromBytes(bytes, size);
        ASSERT_TRUE(msg);
        EXPECT_TRUE(msg->empty());
        EXPECT_EQ(0u, msg->fieldCount());
    }
}

TEST_F(Factory, UnknownIdIsCutWithTheWalkReport) {
    // mInt record for id 999, which the dictionary does not hold.
    const uint8_t bytes[] = {6, 0xE7, 0x03, 1, 9};
    testing::internal::CaptureStderr();
    std::unique_ptr<MD_Message> msg = MD_Message::createFromBytes(bytes, sizeof bytes);
    EXPECT_EQ(
        "Error: Bad Field on wire!  Skipping!\n"
        "  Field id:   999\n"
        "  Field type: 0\n"
        "  Field size: 1\n"
        "Remainder of message after stripping fields:\n"
        "  \n",
        testing::internal::GetCapturedStderr());
    ASSERT_TRUE(msg);
    // Only the encoding byte is left: the bad record is removed, yet creation still succeeds with
    // a usable empty message.
    EXPECT_EQ(std::vector<uint8_t>{6}, bytes_of(*msg));
    EXPECT_TRUE(msg->empty());
}

TEST_F(Factory, AllocatorPoolsReceiveTheMessagesParts) {
    auto data_pool = std::make_shared<MD::ReusableContainer<MD::MsgData>>(4);
    auto index_pool = std::make_shared<MD::ReusableContainer<MD::Optimizer>>(4);
    const MD::MessageAllocator allocator(data_pool, index_pool);
    const uint8_t bytes[] = {6, 10, 0, 1, 5};
    {
        // The inner block ends the message's life before the pool is asked for a buffer; until
        // then the message still holds it.
        std::unique_ptr<MD_Message> msg =
            MD_Message::createFromBytes(bytes, sizeof bytes, allocator);
        ASSERT_TRUE(msg);
        EXPECT_EQ(5u, msg->getSize());
    }
    // The buffer went back to the allocator's pool, content as it was left.
    MD::MsgData* data = data_pool->get();
    // A size of 5 shows that this is the buffer the message used, and it keeps the comparison
    // below within bounds. It has to stop the test on failure for that reason.
    ASSERT_EQ(sizeof bytes, data->size());
    EXPECT_EQ(0, std::memcmp(bytes, data->data(), sizeof bytes));
    data_pool->giveBack(data);
}

TEST_F(Factory, CreateFromProtocolNumber) {
    struct Case {
        uint8_t protocol;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {6, {6}},
        {1, {1}},
        {72, {0x48, 0x58, 0x51, 0x31}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MD_Message> msg = MD_Message::createFromPB(c.protocol);
        ASSERT_TRUE(msg) << int(c.protocol);
        EXPECT_EQ(c.protocol, msg->protocol());
        // An empty message already carries its header, so the result equals the header-only input
        // that createFromBytes accepts.
        EXPECT_EQ(c.bytes, bytes_of(*msg));
        EXPECT_TRUE(msg->empty());
    }
    for (uint8_t protocol : {0, 2, 3, 5, 7, 73, 255}) {
        EXPECT_FALSE(MD_Message::createFromPB(protocol)) << int(protocol);
    }
}

namespace {

// The protocol of the preferred message, 0 for an empty pointer.
unsigned preferred(bool check_initial_only) {
    std::unique_ptr<MD_Message> msg = MD_Message::createPreferred(check_initial_only);
    // Zero is free to mean "no message", because createFromPB gives no message for protocol 0.
    return msg ? static_cast<unsigned>(msg->protocol()) : 0u;
}

}  // namespace

TEST_F(Factory, PreferenceFileIsReadLikeStrtolAndRemembered) {
    struct Step {
        const char* content;  // null: no file
        unsigned expected;
    };
    // Rejected numbers keep the value remembered last (72 at first).
    const Step steps[] = {
        {nullptr, 72},
        {"", 72},
        {"0", 72},
        {"73", 72},
        {"word 6", 72},
        {"6", 6},
        {"73", 6},
        {"1\n6", 1},
        {"262", 6},  // low 8 bits 6
        {"  \n\t+1 rest", 1},
        {"-250", 6},  // low 8 bits of -250
        {"6abc", 6},
        {"72", 72},
        {"2", 0},  // accepted, but no encoding has number 2
        {"0", 0},  // 2 is still the remembered value
    };
    const std::filesystem::path file = dict.dir().path() / "message/preferred.conf";
    for (const Step& s : steps) {
        SCOPED_TRACE(s.content ? s.content : "(no file)");
        if (s.content)
            writePreference(s.content);
        else
            std::filesystem::remove(file);
        // Passing false makes every step read the file again; true would keep answering with the
        // number fixed by the first call.
        EXPECT_EQ(s.expected, preferred(false));
    }
}

// Two numbers are kept apart: the initial one, fixed once, and the one read last. The final call
// shows that reading 6 in between did not replace the initial 1. The test depends on no earlier
// call having fixed the initial number.
TEST_F(Factory, InitialPreferenceIsFixedByTheFirstCall) {
    writePreference("1");
    EXPECT_EQ(1u, preferred(true));
    writePreference("6");
    EXPECT_EQ(1u, preferred(true));
    EXPECT_EQ(6u, preferred(false));
    EXPECT_EQ(1u, preferred(true));
}

// The first call settles the initial number whichever argument it gets, so the later change of the
// file to 1 is not seen with true.
TEST_F(Factory, FirstCallWithoutInitialOnlyAlsoFixesTheInitialPreference) {
    writePreference("6");
    EXPECT_EQ(6u, preferred(false));
    writePreference("1");
    EXPECT_EQ(6u, preferred(true));
}

TEST_F(Factory, NoPreferenceFileGivesMsgT) { EXPECT_EQ(72u, preferred(true)); }

// The number 2 passes the check on the preference but matches no encoding, so callers must be
// ready for an empty pointer here.
TEST_F(Factory, PreferenceTwoGivesAnEmptyPointer) {
    writePreference("2");
    EXPECT_FALSE(MD_Message::createPreferred(true));
}
