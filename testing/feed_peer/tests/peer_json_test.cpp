// The peer's reading and writing of the feed's flat JSON messages.
#include <gtest/gtest.h>

#include "feed_peer/PeerJson.h"

using namespace feed_peer;

TEST(PeerJson, WritesTheEnvelopeThenStringMembers) {
    std::string text = json_message("key_exchange_complete", {{"error", "a \"b\""}});
    std::string stamp = json_timestamp();
    ASSERT_EQ(stamp.size(), 15u);
    EXPECT_EQ(stamp[8], 'T');
    // The stamp may have moved on by a second between the two calls.
    std::string head =
        "{\"message_type\":\"key_exchange_complete\",\"protocol_version\":2,\"message_timestamp\":"
        "\"";
    ASSERT_EQ(text.rfind(head, 0), 0u);
    EXPECT_EQ(text.substr(head.size() + 15), "\",\"error\":\"a \\\"b\\\"\"}");
}

TEST(PeerJson, ReadsOneFlatObjectOnly) {
    for (const char* bad : {"", "[1]", "\"x\"", "{\"a\":\"b\"} {}", "{\"a\":", "{\"a\":\"b\"}x"})
        EXPECT_FALSE(parse_json_object(bad)) << bad;
    auto f = parse_json_object(
        " {\"message_type\":\"endpoints_request\",\"protocol_version\":2,"
        "\"inhouse_request\":true,\"error\":5,\"topic\":\"A\",\"topic\":\"B\"} ");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text("message_type"), "endpoints_request");
    EXPECT_EQ(f->integers.at("protocol_version"), 2);
    EXPECT_TRUE(f->bools.at("inhouse_request"));
    EXPECT_EQ(f->text("error"), "");   // not a string
    EXPECT_EQ(f->text("topic"), "A");  // the first of a name counts
    EXPECT_EQ(f->text("absent"), "");
}
