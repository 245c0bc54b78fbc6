// One table of behaviour that the three encodings (mInt, IterMap, MsgT)
// share: results of add/get/update/erase, emptiness and counts, clone, move
// and swap, copying between messages, iteration order, loading what
// getBinary gave, and the validation walk's report; and the implicit
// conversions of the IterMap and MsgT field cursors. The byte layouts differ
// and are given per encoding in EncodingBytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "MD/MD_IterMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_MsgT.h"
#include "MD/MD_mInt.h"
#include "md_test_dictionary.h"
#include "md_test_fields.h"
#include "qv_bytes.h"

using namespace md_test;
using MD::MD_Message;

namespace {

using qv_test::Bytes;
using qv_test::bytes_of;
using qv_test::concat;

Bytes le16(FieldID v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes be16(FieldID v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// Per encoding: the protocol number, the header, an INT record, a record for an id the
// dictionary does not know, and the type and size the walk reports for it.
template <class M>
struct EncodingBytes;

template <>
struct EncodingBytes<MD::mInt> {
    static constexpr unsigned protocol = MD::PROTOCOLS::MINT;
    static Bytes header() { return {6}; }
    static Bytes int_record(FieldID id, uint32_t v) { return concat({le16(id), {4}, le32(v)}); }
    static Bytes unknown_record(FieldID id) { return concat({le16(id), {1, 9}}); }
    static constexpr unsigned unknown_type = 0, unknown_size = 1;
};

template <>
struct EncodingBytes<MD::IterMap> {
    static constexpr unsigned protocol = MD::PROTOCOLS::ITERMAP;
    static Bytes header() { return {1}; }
    static Bytes int_record(FieldID id, uint32_t v) { return concat({le16(id), le32(v)}); }
    // An unknown id has no type, so its record is the id alone.
    static Bytes unknown_record(FieldID id) { return le16(id); }
    static constexpr unsigned unknown_type = 0, unknown_size = 0;
};

template <>
struct EncodingBytes<MD::MsgT> {
    static constexpr unsigned protocol = MD::PROTOCOLS::MSGT;
    static Bytes header() { return {0x48, 0x58, 0x51, 0x31}; }
    static Bytes int_record(FieldID id, uint32_t v) {
        return concat({be16(id), {0, 2}, be32(4), be32(v)});
    }
    static Bytes unknown_record(FieldID id) { return concat({be16(id), {0, 2}, be32(4), be32(9)}); }
    static constexpr unsigned unknown_type = 2, unknown_size = 4;
};

std::vector<FieldID> ids_of(const MD_Message& m) {
    std::vector<FieldID> ids;
    m.getFieldIDs(std::back_inserter(ids));
    return ids;
}

template <class M>
class EncodingConformance : public ::testing::Test {
protected:
    typedef EncodingBytes<M> Enc;
    TestDictionary dict;

    std::unique_ptr<MD_Message> fresh() { return std::make_unique<M>(true); }
    std::unique_ptr<MD_Message> load(const Bytes& bytes) {
        return std::make_unique<M>(bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
};

typedef ::testing::Types<MD::mInt, MD::IterMap, MD::MsgT> Encodings;

class EncodingNames {
public:
    template <class M>
    static std::string GetName(int) {
        if (std::is_same<M, MD::mInt>::value) return "mInt";
        if (std::is_same<M, MD::IterMap>::value) return "IterMap";
        return "MsgT";
    }
};

}  // namespace

TYPED_TEST_SUITE(EncodingConformance, Encodings, EncodingNames);

TYPED_TEST(EncodingConformance, NewMessageIsTheHeaderAlone) {
    auto m = this->fresh();
    EXPECT_EQ(TestFixture::Enc::protocol, m->protocol());
    EXPECT_EQ(TestFixture::Enc::header(), bytes_of(*m));
    EXPECT_TRUE(m->empty());
    EXPECT_EQ(0u, m->fieldCount());
    EXPECT_TRUE(ids_of(*m).empty());
    EXPECT_FALSE(m->exists(F_INT));
    EXPECT_FALSE(m->erase(F_INT));
    EXPECT_FALSE(m->erase(std::set<FieldID>{F_INT}));
    EXPECT_FALSE(m->erase(std::vector<FieldID>{}));
    EXPECT_TRUE(m->begin() == m->end());
}

TYPED_TEST(EncodingConformance, AddAndGetEveryValueType) {
    auto m = this->fresh();
    add_every_value_type(*m);
    expect_every_value_type(*m);
    EXPECT_EQ(9u, m->fieldCount());
    EXPECT_FALSE(m->empty());
    EXPECT_EQ(kEveryTypeIds, ids_of(*m));
    for (FieldID id : kEveryTypeIds) EXPECT_TRUE(m->exists(id));

    // Present on add, absent on get: false without a message.
    const Bytes before = bytes_of(*m);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m->addInt(F_INT, 1));
    EXPECT_FALSE(m->addString(F_STRING, std::string("x")));
    int32_t i = 0;
    EXPECT_FALSE(m->getInt(F_VOLUME, i));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(before, bytes_of(*m));
}

TYPED_TEST(EncodingConformance, AddRefusesUnknownIdsAndWrongTypes) {
    auto m = this->fresh();
    ASSERT_TRUE(m->addInt(F_INT, 1));
    const Bytes before = bytes_of(*m);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m->addInt(F_UNKNOWN, 1));
    EXPECT_FALSE(m->addChar(F_VOLUME, 'x'));   // VOLUME is INT
    EXPECT_FALSE(m->addDouble(F_FLOAT, 1.0));  // FLOAT, not DOUBLE
    EXPECT_NE("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(before, bytes_of(*m));
    EXPECT_EQ(1u, m->fieldCount());
    EXPECT_FALSE(m->exists(F_VOLUME));
}

TYPED_TEST(EncodingConformance, UpdateInPlaceOrMovedToTheEnd) {
    auto m = this->fresh();
    ASSERT_TRUE(m->addInt(F_INT, 70000));
    ASSERT_TRUE(m->addString(F_STRING, std::string("ab")));
    ASSERT_TRUE(m->addDouble(F_DOUBLE, 1.0));
    const uint32_t size = m->getSize();

    // Same length: written in place.
    EXPECT_TRUE(m->updateInt(F_INT, 70001));
    EXPECT_TRUE(m->updateString(F_STRING, std::string("cd")));
    EXPECT_TRUE(m->updateDouble(F_DOUBLE, 2.0));
    EXPECT_EQ(size, m->getSize());
    EXPECT_EQ((std::vector<FieldID>{F_INT, F_STRING, F_DOUBLE}), ids_of(*m));

    // Another length: the field moves to the end.
    EXPECT_TRUE(m->updateString(F_STRING, std::string("longer")));
    EXPECT_EQ((std::vector<FieldID>{F_INT, F_DOUBLE, F_STRING}), ids_of(*m));
    // Absent: added.
    EXPECT_TRUE(m->updateInt(F_VOLUME, 9));
    EXPECT_EQ((std::vector<FieldID>{F_INT, F_DOUBLE, F_STRING, F_VOLUME}), ids_of(*m));

    int32_t i = 0;
    double d = 0;
    std::string s;
    EXPECT_TRUE(m->getInt(F_INT, i));
    EXPECT_EQ(70001, i);
    EXPECT_TRUE(m->getDouble(F_DOUBLE, d));
    EXPECT_EQ(2.0, d);
    EXPECT_TRUE(m->getString(F_STRING, s));
    EXPECT_EQ("longer", s);
    EXPECT_TRUE(m->getInt(F_VOLUME, i));
    EXPECT_EQ(9, i);
    EXPECT_EQ(4u, m->fieldCount());
}

// A view read from the message itself stays valid input to its writers,
// although writing moves the bytes it points at (an update that changes a
// length moves the records after it; growth may reallocate the buffer).
TYPED_TEST(EncodingConformance, WritingAViewOfTheMessageItself) {
    auto m = this->fresh();
    ASSERT_TRUE(m->addString(F_STRING, std::string("ab")));
    std::string bytes(200, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + i % 50);
    ASSERT_TRUE(m->addBuffer(
        F_BUFFER, MD::MD_Message::Buffer{reinterpret_cast<const uint8_t*>(bytes.data()), 200}));
    MD::MD_Message::Buffer own{};
    ASSERT_TRUE(m->getBuffer(F_BUFFER, own));
    const MD::MD_Message::String as_text{reinterpret_cast<const char*>(own.ptr), 100};

    EXPECT_TRUE(m->updateString(F_STRING, as_text));  // removes "ab" first, moving the buffer
    std::string s;
    EXPECT_TRUE(m->getString(F_STRING, s));
    EXPECT_EQ(bytes.substr(0, 100), s);

    ASSERT_TRUE(m->getBuffer(F_BUFFER, own));
    const MD::MD_Message::Buffer tail{own.ptr + 150, 50};
    EXPECT_TRUE(m->updateBuffer(F_BUFFER, tail));  // removes the old buffer first
    ASSERT_TRUE(m->getBuffer(F_BUFFER, own));
    EXPECT_EQ(bytes.substr(150), std::string(reinterpret_cast<const char*>(own.ptr), own.size));

    ASSERT_TRUE(m->erase(F_STRING));
    ASSERT_TRUE(m->getBuffer(F_BUFFER, own));
    EXPECT_TRUE(m->addString(
        F_STRING, MD::MD_Message::String{reinterpret_cast<const char*>(own.ptr) + 5, 10}));
    EXPECT_TRUE(m->getString(F_STRING, s));
    EXPECT_EQ(bytes.substr(155, 10), s);
}

TYPED_TEST(EncodingConformance, UpdateWithAnotherTypeIsRefused) {
    auto m = this->fresh();
    ASSERT_TRUE(m->addInt(F_INT, 70000));  // 4 bytes in every encoding
    const Bytes before = bytes_of(*m);
    testing::internal::CaptureStderr();
    // Same stored length, other type: never written over the INT.
    EXPECT_FALSE(m->updateFloat(F_INT, 1.5f));
    EXPECT_NE("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(before, bytes_of(*m));
}

// A text or buffer is at most 65535 bytes: a longer one is refused whole,
// not stored as its length's low 16 bits (65539 would keep 3 bytes).
TYPED_TEST(EncodingConformance, TextOrBufferOverTheSixteenBitLimitIsRefused) {
    const std::string too_long(65539, 'x');
    const MD::MD_Variant text(too_long);
    const MD::MD_Variant bytes = MD::MD_Variant::CreateBuffer(
        reinterpret_cast<const uint8_t*>(too_long.data()), static_cast<uint32_t>(too_long.size()));
    auto m = this->fresh();
    ASSERT_TRUE(m->addInt(F_INT, 1));
    Bytes before = bytes_of(*m);
    EXPECT_FALSE(m->addString(F_STRING, too_long));
    EXPECT_FALSE(m->add(F_STRING, text));
    EXPECT_FALSE(m->add(F_BUFFER, bytes));
    EXPECT_FALSE(m->update(F_BUFFER, bytes));
    EXPECT_EQ(before, bytes_of(*m));

    ASSERT_TRUE(m->addString(F_STRING, std::string("kept")));
    before = bytes_of(*m);
    EXPECT_FALSE(m->updateString(F_STRING, too_long));
    EXPECT_FALSE(m->update(F_STRING, text));
    EXPECT_EQ(before, bytes_of(*m));
}

TYPED_TEST(EncodingConformance, EraseOneAndSeveral) {
    auto m = this->fresh();
    add_every_value_type(*m);

    EXPECT_TRUE(m->erase(F_INT64));
    EXPECT_FALSE(m->erase(F_INT64));
    EXPECT_FALSE(m->exists(F_INT64));
    EXPECT_EQ(8u, m->fieldCount());

    // One absent id: the others go, the result is false.
    EXPECT_FALSE(m->erase(std::set<FieldID>{F_CHAR, F_INT64}));
    EXPECT_FALSE(m->exists(F_CHAR));
    // An empty list on a non-empty message.
    EXPECT_TRUE(m->erase(std::vector<FieldID>{}));
    // Two adjacent fields.
    EXPECT_TRUE(m->erase(std::vector<FieldID>{F_DOUBLE, F_FLOAT}));
    EXPECT_EQ((std::vector<FieldID>{F_INT, F_STRING, F_BUFFER, F_DATETIME, F_EPOCH}), ids_of(*m));
    EXPECT_EQ(5u, m->fieldCount());

    // The records that moved are indexed at their new places.
    int32_t i = 0;
    std::string s;
    MD::MD_EpochNS ns;
    EXPECT_TRUE(m->getInt(F_INT, i));
    EXPECT_EQ(-70000, i);
    EXPECT_TRUE(m->getString(F_STRING, s));
    EXPECT_EQ("text", s);
    EXPECT_TRUE(m->getEpochNS(F_EPOCH, ns));
    EXPECT_EQ(123456789012345ULL, ns.get());

    for (FieldID id : {F_INT, F_STRING, F_BUFFER, F_DATETIME, F_EPOCH}) EXPECT_TRUE(m->erase(id));
    EXPECT_TRUE(m->empty());
    EXPECT_EQ(TestFixture::Enc::header(), bytes_of(*m));
}

TYPED_TEST(EncodingConformance, ClearKeepsTheHeader) {
    auto m = this->fresh();
    add_every_value_type(*m);
    m->clear();
    EXPECT_TRUE(m->empty());
    EXPECT_EQ(0u, m->fieldCount());
    EXPECT_EQ(TestFixture::Enc::header(), bytes_of(*m));
    EXPECT_FALSE(m->exists(F_INT));
    EXPECT_TRUE(m->addInt(F_INT, 3));
    EXPECT_EQ(1u, m->fieldCount());
}

TYPED_TEST(EncodingConformance, CloneMoveSwapAndCreate) {
    auto m = this->fresh();
    add_every_value_type(*m);
    const Bytes bytes = bytes_of(*m);

    std::unique_ptr<MD_Message> copy = m->clone();
    EXPECT_EQ(m->protocol(), copy->protocol());
    EXPECT_EQ(bytes, bytes_of(*copy));
    expect_every_value_type(*copy);
    ASSERT_TRUE(copy->updateInt(F_INT, 1));
    expect_every_value_type(*m);  // the original is independent

    std::unique_ptr<MD_Message> moved = m->move();
    EXPECT_EQ(bytes, bytes_of(*moved));
    expect_every_value_type(*moved);
    EXPECT_EQ(9u, moved->fieldCount());

    std::unique_ptr<MD_Message> other = moved->create();
    EXPECT_EQ(TestFixture::Enc::protocol, other->protocol());
    EXPECT_EQ(TestFixture::Enc::header(), bytes_of(*other));
    ASSERT_TRUE(other->addInt(F_VOLUME, 4));
    other->swap(*moved);
    EXPECT_EQ(bytes, bytes_of(*other));
    EXPECT_EQ(9u, other->fieldCount());
    EXPECT_EQ(1u, moved->fieldCount());
    EXPECT_EQ(std::vector<FieldID>{F_VOLUME}, ids_of(*moved));
}

TYPED_TEST(EncodingConformance, CopyMsgIntoEveryEncoding) {
    auto src = this->fresh();
    add_every_value_type(*src);
    for (uint8_t protocol : {6, 1, 72}) {
        SCOPED_TRACE(int(protocol));
        std::unique_ptr<MD_Message> dst = MD_Message::createFromPB(protocol);
        ASSERT_TRUE(dst->addInt(F_INT, 1));
        ASSERT_TRUE(dst->addInt(F_VOLUME, 2));
        dst->copyMsg(*src);
        expect_every_value_type(*dst);
        int32_t i = 0;
        EXPECT_TRUE(dst->getInt(F_VOLUME, i));
        EXPECT_EQ(2, i);
        EXPECT_EQ(10u, dst->fieldCount());
    }
}

TYPED_TEST(EncodingConformance, IterationFollowsTheBufferOrder) {
    auto m = this->fresh();
    ASSERT_TRUE(m->addDouble(F_BID, 1.5));
    ASSERT_TRUE(m->addInt(F_VOLUME, 7));
    ASSERT_TRUE(m->addString(F_STRING, std::string("z")));
    ASSERT_TRUE(m->updateDouble(F_BID, 2.5));  // in place: order kept
    std::vector<std::pair<FieldID, MD::MD_Variant>> seen;
    const MD_Message& view = *m;
    for (auto it = view.begin(); it != view.end(); ++it) seen.push_back(*it);
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(F_BID, seen[0].first);
    EXPECT_EQ(MD::MD_Variant(2.5), seen[0].second);
    EXPECT_EQ(F_VOLUME, seen[1].first);
    EXPECT_EQ(MD::MD_Variant(7), seen[1].second);
    EXPECT_EQ(F_STRING, seen[2].first);
    EXPECT_EQ(MD::MD_Variant("z"), seen[2].second);
}

TYPED_TEST(EncodingConformance, SetBinaryOfGetBinaryRoundTrips) {
    auto m = this->fresh();
    add_every_value_type(*m);
    const Bytes bytes = bytes_of(*m);

    auto loaded = this->fresh();
    ASSERT_TRUE(loaded->addInt(F_VOLUME, 1));  // replaced by the load
    testing::internal::CaptureStderr();
    EXPECT_TRUE(loaded->setBinary(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(bytes, bytes_of(*loaded));
    EXPECT_EQ(9u, loaded->fieldCount());
    EXPECT_FALSE(loaded->exists(F_VOLUME));
    expect_every_value_type(*loaded);

    std::unique_ptr<MD_Message> created =
        MD_Message::createFromBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_TRUE(created);
    EXPECT_EQ(m->protocol(), created->protocol());
    EXPECT_EQ(bytes, bytes_of(*created));
    expect_every_value_type(*created);

    EXPECT_FALSE(loaded->setBinary(nullptr, 4));
    EXPECT_EQ(bytes, bytes_of(*loaded));
}

// A repeated id: the walk indexes its last record and counts the field once;
// a removal before it re-indexes the moved record, and the index then takes
// new fields and a reload without keeping anything stale.
TYPED_TEST(EncodingConformance, RepeatedIdIndexesItsLastRecord) {
    typedef typename TestFixture::Enc Enc;
    const Bytes input = concat({Enc::header(), Enc::int_record(F_INT, 1),
                                Enc::int_record(F_VOLUME, 2), Enc::int_record(F_INT, 3)});
    testing::internal::CaptureStderr();
    auto m = this->load(input);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    const auto int_of = [&](FieldID id) {
        int32_t v = 0;
        return m->getInt(id, v) ? v : -1;
    };
    EXPECT_EQ(3, int_of(F_INT));
    EXPECT_EQ(2, int_of(F_VOLUME));
    EXPECT_EQ(2u, m->fieldCount());
    EXPECT_EQ((std::vector<FieldID>{F_INT, F_VOLUME, F_INT}), ids_of(*m));

    ASSERT_TRUE(m->erase(F_VOLUME));
    EXPECT_EQ(concat({Enc::header(), Enc::int_record(F_INT, 1), Enc::int_record(F_INT, 3)}),
              bytes_of(*m));
    EXPECT_EQ(3, int_of(F_INT));
    EXPECT_EQ(-1, int_of(F_VOLUME));
    EXPECT_EQ(1u, m->fieldCount());

    ASSERT_TRUE(m->addInt(F_VOLUME, 4));
    EXPECT_EQ(4, int_of(F_VOLUME));
    EXPECT_EQ(2u, m->fieldCount());
    EXPECT_EQ((std::vector<FieldID>{F_INT, F_INT, F_VOLUME}), ids_of(*m));

    ASSERT_TRUE(m->setBinary(input.data(), static_cast<uint32_t>(input.size())));
    EXPECT_EQ(3, int_of(F_INT));
    EXPECT_EQ(2, int_of(F_VOLUME));
    EXPECT_EQ(2u, m->fieldCount());
}

TYPED_TEST(EncodingConformance, WalkCutsAnUnknownRecordWithTheReport) {
    typedef typename TestFixture::Enc Enc;
    const Bytes input = concat({Enc::header(), Enc::int_record(F_INT, 5),
                                Enc::unknown_record(F_UNKNOWN), Enc::int_record(F_VOLUME, 7)});
    testing::internal::CaptureStderr();
    auto m = this->load(input);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        "Error: Bad Field on wire!  Skipping!\n"
        "  Field id:   999\n"
        "  Field type: " +
            std::to_string(Enc::unknown_type) +
            "\n"
            "  Field size: " +
            std::to_string(Enc::unknown_size) +
            "\n"
            "Remainder of message after stripping fields:\n"
            "  TEST_INT               = 5\n"
            "VOLUME                 = 7\n"
            "\n",
        report);
    EXPECT_EQ(concat({Enc::header(), Enc::int_record(F_INT, 5), Enc::int_record(F_VOLUME, 7)}),
              bytes_of(*m));
    EXPECT_EQ((std::vector<FieldID>{F_INT, F_VOLUME}), ids_of(*m));
    int32_t i = 0;
    EXPECT_TRUE(m->getInt(F_VOLUME, i));
    EXPECT_EQ(7, i);
}

// Received bytes whose last record runs past the end of the content. Were
// that record kept in the index, a field added afterwards would be appended
// inside its claimed value: the cut-short field would read the new field's
// bytes as its value, getFieldIDs would not list the new field but read ids
// out of its bytes (the price printer throws on such an id), and the bytes
// sent on would lose it. The walk cuts the record instead, with the report,
// so that the added field is whole and stays.
TYPED_TEST(EncodingConformance, FieldAddedAfterACutShortRecordIsKept) {
    typedef typename TestFixture::Enc Enc;
    Bytes input = concat({Enc::header(), Enc::int_record(F_INT, 5), Enc::int_record(F_VOLUME, 7)});
    input.resize(input.size() - 2);
    testing::internal::CaptureStderr();
    auto m = this->load(input);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, report.find("Error: Bad Field on wire!  Skipping!\n"
                              "  Field id:   40\n"
                              "  Field type: 2\n"
                              "  Field size: 4\n"
                              "Remainder of message after stripping fields:\n"));
    EXPECT_EQ(concat({Enc::header(), Enc::int_record(F_INT, 5)}), bytes_of(*m));

    ASSERT_TRUE(m->addDouble(F_BID, 1.5));
    EXPECT_EQ((std::vector<FieldID>{F_INT, F_BID}), ids_of(*m));
    int32_t volume = 0;
    EXPECT_FALSE(m->getInt(F_VOLUME, volume));
    std::ostringstream price;
    EXPECT_NO_THROW(price << MD::PriceOutput(*m));
    const Bytes sent = bytes_of(*m);
    testing::internal::CaptureStderr();
    auto again = this->load(sent);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(sent, bytes_of(*again));
    double d = 0;
    EXPECT_TRUE(again->getDouble(F_BID, d));
    EXPECT_EQ(1.5, d);
}

TYPED_TEST(EncodingConformance, WalkReportsStopAfter101PerEncoding) {
    typedef typename TestFixture::Enc Enc;
    const Bytes input = concat({Enc::header(), Enc::unknown_record(F_UNKNOWN)});
    for (int n = 0; n < 101; ++n) {
        testing::internal::CaptureStderr();
        auto m = this->load(input);
        ASSERT_NE("", testing::internal::GetCapturedStderr()) << n;
    }
    testing::internal::CaptureStderr();
    auto silent = this->load(input);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(Enc::header(), bytes_of(*silent));

    // The other encodings keep their own count.
    const Bytes mint = {6, 0xE7, 0x03, 1, 9};
    const Bytes itermap = {1, 0xE7, 0x03};
    const Bytes msgt = {0x48, 0x58, 0x51, 0x31, 0x03, 0xE7, 0, 2, 0, 0, 0, 0};
    for (const Bytes* other : {&mint, &itermap, &msgt}) {
        if ((*other)[0] == input[0]) continue;
        testing::internal::CaptureStderr();
        auto m = MD_Message::createFromBytes(other->data(), static_cast<uint32_t>(other->size()));
        EXPECT_NE("", testing::internal::GetCapturedStderr()) << int((*other)[0]);
    }
}

// Decoding threads that cut bad records at the same time share the
// encoding's counter: 101 reports in all, each of them whole lines.
TYPED_TEST(EncodingConformance, ConcurrentWalksReportExactly101WholeReports) {
    typedef typename TestFixture::Enc Enc;
    const Bytes input = concat({Enc::header(), Enc::unknown_record(F_UNKNOWN)});
    const std::string report_lines[] = {
        "Error: Bad Field on wire!  Skipping!",
        "  Field id:   999",
        "  Field type: " + std::to_string(Enc::unknown_type),
        "  Field size: " + std::to_string(Enc::unknown_size),
        "Remainder of message after stripping fields:",
        "  ",  // the remainder: the header alone prints nothing
    };
    const int kThreads = 8, kMessagesEach = 40;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    testing::internal::CaptureStderr();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int n = 0; n < kMessagesEach; ++n) this->load(input);
        });
    }
    for (std::thread& t : threads) t.join();
    std::istringstream captured(testing::internal::GetCapturedStderr());

    std::map<std::string, int> counts;
    for (std::string line; std::getline(captured, line);) {
        EXPECT_EQ(1, std::count(std::begin(report_lines), std::end(report_lines), line))
            << "mixed line: \"" << line << "\"";
        ++counts[line];
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(101, counts[report_lines[i]]) << report_lines[i];
}

// The two encodings whose field cursor is made from a bare position.
template <class M>
class FieldCursorConversions : public ::testing::Test {
protected:
    TestDictionary dict;
};

typedef ::testing::Types<MD::IterMap, MD::MsgT> CursorEncodings;
TYPED_TEST_SUITE(FieldCursorConversions, CursorEncodings, EncodingNames);

// A cursor made from a bare position inside a validated message converts to
// each value type implicitly, text and bytes included.
TYPED_TEST(FieldCursorConversions, CursorAtAPositionConvertsImplicitly) {
    static_assert(std::is_convertible_v<typename TypeParam::Field, MD::MD_Message::String>);
    static_assert(std::is_convertible_v<typename TypeParam::Field, MD::MD_Message::Buffer>);
    static const uint8_t raw[] = {0x01, 0x00, 0x02};
    TypeParam built(true);
    ASSERT_TRUE(built.addChar(F_CHAR, 'q'));
    ASSERT_TRUE(built.addInt(F_INT, -7));
    ASSERT_TRUE(built.addInt64(F_INT64, -5000000000LL));
    ASSERT_TRUE(built.addFloat(F_FLOAT, 1.5f));
    ASSERT_TRUE(built.addDouble(F_DOUBLE, -2.25));
    ASSERT_TRUE(built.addEpochNS(F_EPOCH, MD::MD_EpochNS{123456789012345ULL}));
    ASSERT_TRUE(built.addString(F_STRING, MD::MD_Message::String{"text", 4}));
    ASSERT_TRUE(built.addBuffer(F_BUFFER, MD::MD_Message::Buffer{raw, 3}));
    const TypeParam received(built.getBinary(), built.getSize());

    char* p = const_cast<char*>(reinterpret_cast<const char*>(received.getBinary())) +
              TypeParam::DATA_START;
    typename TypeParam::Field field(p);
    const char c = field;
    EXPECT_EQ(c, 'q');
    field.next();
    EXPECT_EQ(field.type(), MD::DATATYPES::INT);
    const int32_t i = field;
    EXPECT_EQ(i, -7);
    field.next();
    const int64_t l = field;
    EXPECT_EQ(l, -5000000000LL);
    field.next();
    const float f = field;
    EXPECT_EQ(f, 1.5f);
    field.next();
    const double d = field;
    EXPECT_EQ(d, -2.25);
    field.next();
    const MD::MD_EpochNS e = field;
    EXPECT_EQ(e.epoch_ns, 123456789012345ULL);
    field.next();
    const MD::MD_Message::String text = field;
    EXPECT_EQ(std::string(text.ptr, text.size), "text");
    field.next();
    const MD::MD_Message::Buffer bytes = field;
    EXPECT_EQ(qv_test::to_hex(bytes.ptr, bytes.size), "01 00 02");
    EXPECT_EQ(field.next_ptr(),
              reinterpret_cast<const char*>(received.getBinary() + received.getSize()));
}
