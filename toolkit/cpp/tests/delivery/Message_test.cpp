// Data messages: decoding, topic splitting and the topic fields.
#include <gtest/gtest.h>

#include "../consumer_test_util.h"
#include "MD/MD_FieldDefs.h"
#include "MD/MD_FieldMap.h"

using namespace Tervane::Quillora;
using consumer_test::F_VOLUME;

namespace {
// The defaults mark outputs the splitter never wrote: -99 and "-" differ from what an empty part
// gives, which is 0 and "".
struct Split {
    bool ok;
    int product = -99;
    std::string security = "-", vendor = "-", iso = "-";
};
Split split(const std::string& topic) {
    Split s{false};
    // The splitter takes the vendor symbol before the ISO code, although the topic has them the
    // other way round. Both are strings, so a swap would compile.
    s.ok = split_message_topic_pv1(topic, s.product, s.security, s.vendor, s.iso);
    return s;
}
}  // namespace

TEST(Message, SplitVersionOneTopic) {
    // The splitter writes parts as it goes and does not undo them on failure: "12|T|I" returns
    // false with product 12 and security "T" already set, while the ISO code keeps its "-". Text
    // after a fourth bar is ignored. The NUL case passes its length of 9, since without it the
    // string would end before the NUL.
    const struct {
        std::string topic;
        bool ok;
        int product;
        // These columns follow the order of the topic, not that of the splitter's arguments.
        const char *security, *iso, *vendor;
    } cases[] = {
        {"12|T|I|S", true, 12, "T", "I", "S"},
        {"12|T|I|S|more|text", true, 12, "T", "I", "S"},
        {" -7|T|I|S", true, -7, "T", "I", "S"},
        {"+7|T|I|S", true, 7, "T", "I", "S"},
        {"|||", true, 0, "", "", ""},
        {"12|T|I", false, 12, "T", "-", "-"},
        {"nobar", false, -99, "-", "-", "-"},
        {std::string("12|T|I\0|S", 9), false, 12, "T", "-", "-"},  // a NUL ends the topic
    };
    for (const auto& c : cases) {
        Split s = split(c.topic);
        EXPECT_EQ(s.ok, c.ok) << c.topic;
        EXPECT_EQ(s.product, c.product) << c.topic;
        EXPECT_EQ(s.security, c.security) << c.topic;
        EXPECT_EQ(s.iso, c.iso) << c.topic;
        EXPECT_EQ(s.vendor, c.vendor) << c.topic;
    }
}

// Parts longer than a 16-bit length come back whole from the split; the
// topic fields refuse them (a message's text holds at most 65535 bytes)
// and leave the message as it was.
TEST(Message, TopicPartsOverSixteenBits) {
    // 70000 is over 65535; a length cut to 16 bits would come out as 4464, and the whole-part
    // comparisons below would show it.
    const std::string long_part(70000, 'v');
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        std::string part[3] = {"EQ", "USD", "ABC"};
        // Each of the three parts takes a turn at being too long while the other two stay short.
        part[which] = long_part;
        const std::string topic = "12|" + part[0] + "|" + part[1] + "|" + part[2];
        const Split s = split(topic);
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(s.security, part[0]);
        EXPECT_EQ(s.iso, part[1]);
        EXPECT_EQ(s.vendor, part[2]);

        consumer_test::TopicDictionary dict;
        auto msg = consumer_test::make_message(topic, 5);
        ASSERT_TRUE(msg->data);
        // The refusal is all or nothing. When the vendor symbol is the long part, the product code
        // and security type would fit, yet neither may be found in the payload afterwards.
        EXPECT_FALSE(msg->populate_topic_fields(1));
        EXPECT_FALSE(msg->data->exists(MD::FIELDS::HXQ_PRODUCT_CODE));
        EXPECT_FALSE(msg->data->exists(MD::FIELDS::SECURITY_TYPE));
    }
}

TEST(Message, PopulateTopicFields) {
    // Declared before the message, the dictionary outlives it, as locals are destroyed in reverse
    // order.
    consumer_test::TopicDictionary dict;
    auto msg = consumer_test::make_message("12|EQ|USD|ABC|x", 5);
    ASSERT_TRUE(msg->data);
    // Versions 2 and 0 are refused without touching the payload, so the call with 1 starts from a
    // message that has no topic fields.
    EXPECT_FALSE(msg->populate_topic_fields(2));
    EXPECT_FALSE(msg->populate_topic_fields(0));
    EXPECT_FALSE(msg->data->exists(MD::FIELDS::VENDOR_SYMBOL));
    ASSERT_TRUE(msg->populate_topic_fields(1));
    int product = 0;
    std::string security, iso, vendor;
    EXPECT_TRUE(msg->data->getInt(MD::FIELDS::HXQ_PRODUCT_CODE, product));
    EXPECT_TRUE(msg->data->getString(MD::FIELDS::SECURITY_TYPE, security));
    EXPECT_TRUE(msg->data->getString(MD::FIELDS::ISO_CODE, iso));
    EXPECT_TRUE(msg->data->getString(MD::FIELDS::VENDOR_SYMBOL, vendor));
    EXPECT_EQ(product, 12);
    EXPECT_EQ(security, "EQ");
    EXPECT_EQ(iso, "USD");
    EXPECT_EQ(vendor, "ABC");
    EXPECT_FALSE(msg->data->exists(MD::FIELDS::HXQG_SECURITY_TYPE));

    // Three parts are too few. The split alone would already have given product 12 and "EQ", but
    // none of that may reach the payload.
    auto short_topic = consumer_test::make_message("12|EQ|USD", 5);
    EXPECT_FALSE(short_topic->populate_topic_fields(1));
    EXPECT_FALSE(short_topic->data->exists(MD::FIELDS::HXQ_PRODUCT_CODE));
}

TEST(Message, PayloadDecoding) {
    consumer_test::TopicDictionary dict;
    Message msg;
    msg.assign_topic("a|b", 3);
    EXPECT_EQ(msg.topic, "a|b");
    zmq::message_t topic_frame("x|y|z|w", 7);
    // The frame replaces the earlier topic rather than adding to it; its length is given as 7,
    // without the terminating NUL.
    msg.assign_topic(topic_frame);
    EXPECT_EQ(msg.topic, "x|y|z|w");

    const auto first = consumer_test::payload(1);
    const auto second = consumer_test::payload(2);
    msg.assign_data(zmq::message_t(first.data(), first.size()), MD::MD_Message::Allocator());
    // A second decode into the same message must replace the first, so the volume read below is 2
    // and not 1.
    msg.assign_data(zmq::message_t(second.data(), second.size()), MD::MD_Message::Allocator());
    int volume = 0;
    ASSERT_TRUE(msg.data);
    EXPECT_TRUE(msg.data->getInt(F_VOLUME, volume));
    EXPECT_EQ(volume, 2);

    const uint8_t unknown[] = {9, 0, 0, 0};
    // Bytes of no known encoding must clear the payload; otherwise the volume of the previous
    // message would still be readable as if it were new.
    msg.assign_data(zmq::message_t(unknown, sizeof(unknown)), MD::MD_Message::Allocator());
    EXPECT_FALSE(msg.data);
}

// An application may destroy the dictionary (to load another one) once it
// has drained; a message kept for reuse was built with the old one and must
// not be decoded into again.
TEST(Message, KeptPayloadIsDecodedAfreshAfterTheDictionaryIsReplaced) {
    consumer_test::TopicDictionary dict;
    Message msg;
    const auto first = consumer_test::payload(1);
    msg.assign_data(zmq::message_t(first.data(), first.size()), MD::MD_Message::Allocator());
    ASSERT_TRUE(msg.data);
    // The message still holds the payload decoded with the old dictionary here, which is the state
    // the next assign_data() has to cope with.
    MD::MD_FieldMap::destroy();
    MD::MD_FieldMap::instance();  // loaded again, at another address
    const auto second = consumer_test::payload(2);
    msg.assign_data(zmq::message_t(second.data(), second.size()), MD::MD_Message::Allocator());
    int volume = 0;
    ASSERT_TRUE(msg.data);
    EXPECT_TRUE(msg.data->getInt(F_VOLUME, volume));
    EXPECT_EQ(2, volume);
}

TEST(Message, EmptyPayloadNeverReachesDecoderOrTopicFields) {
    Message msg;
    // The topic has four parts and the version below is 1, so the missing payload is what makes
    // populate_topic_fields() return false.
    msg.topic = "12|T|I|S";
    msg.assign_data(zmq::message_t(), MD::MD_Message::Allocator());
    EXPECT_FALSE(msg.data);
    EXPECT_FALSE(msg.populate_topic_fields(1));  // no data to write into
}

// The topic fields land exactly as four updates in the order product code,
// security type, vendor symbol, ISO code would put them, whether the payload
// has none of them, the same values (written in place) or others (moved to
// the end), in each encoding.
TEST(Message, TopicFieldsAsFourUpdates) {
    consumer_test::TopicDictionary dict;
    namespace F = MD::FIELDS;
    // The fifth part belongs to no topic field and must leave no trace in the payload.
    const std::string topic = "12|EQ|USD|ABC|x";
    // Where with_fields is false the remaining columns go unused. "some same" mixes both paths:
    // product and ISO code match the topic, while "EQX" has to shrink to "EQ" and "A" has to grow
    // to "ABC".
    const struct {
        const char* name;
        bool with_fields;
        int product;
        const char *security, *iso, *vendor;
    } cases[] = {
        {"none", false, 0, "", "", ""},
        {"same", true, 12, "EQ", "USD", "ABC"},
        {"other", true, 123456, "E", "EURO", "ABCDEF"},
        {"some same", true, 12, "EQX", "USD", "A"},
    };
    const uint8_t protocols[] = {MD::PROTOCOLS::MINT, MD::PROTOCOLS::MSGT, MD::PROTOCOLS::ITERMAP};
    for (const uint8_t protocol : protocols) {
        for (const auto& c : cases) {
            std::unique_ptr<MD::MD_Message> feed = MD::MD_Message::createFromPB(protocol);
            ASSERT_TRUE(feed);
            // The fields are placed around the volume and in another order than the updates, so a
            // field that moves, or fails to, changes the bytes compared below.
            if (c.with_fields) {
                feed->addInt(F::HXQ_PRODUCT_CODE, c.product);
                feed->addString(F::ISO_CODE, std::string(c.iso));
            }
            feed->addInt(consumer_test::F_VOLUME, 5);
            if (c.with_fields) {
                feed->addString(F::VENDOR_SYMBOL, std::string(c.vendor));
                feed->addString(F::SECURITY_TYPE, std::string(c.security));
            }
            Message msg;
            msg.topic = topic;
            msg.assign_data(feed->getBinary(), feed->getSize(), MD::MD_Message::Allocator());
            ASSERT_TRUE(msg.data);
            // The copy is taken before the topic fields are written, so both messages start from
            // the same bytes.
            std::unique_ptr<MD::MD_Message> expected = msg.data->clone();
            // The order of these updates matters, because changed fields go to the end one after
            // another: "some same" ends as product, ISO code, volume, security type, vendor
            // symbol.
            expected->updateInt(F::HXQ_PRODUCT_CODE, 12);
            expected->updateString(F::SECURITY_TYPE, std::string("EQ"));
            expected->updateString(F::VENDOR_SYMBOL, std::string("ABC"));
            expected->updateString(F::ISO_CODE, std::string("USD"));

            ASSERT_TRUE(msg.populate_topic_fields(1));
            // Whole encodings are compared, which also catches a wrong field order that lookups by
            // field would not show.
            const std::vector<uint8_t> got(msg.data->getBinary(),
                                           msg.data->getBinary() + msg.data->getSize());
            const std::vector<uint8_t> want(expected->getBinary(),
                                            expected->getBinary() + expected->getSize());
            // The cast makes the encoding print as a number; a uint8_t would be streamed as a
            // character.
            EXPECT_EQ(got, want) << c.name << " in encoding " << int(protocol);
            std::string vendor;
            // Equal bytes do not prove that the message can still find its fields, so one is also
            // read back through it.
            EXPECT_TRUE(msg.data->getString(F::VENDOR_SYMBOL, vendor));
            EXPECT_EQ(vendor, "ABC") << c.name;
        }
    }
}
