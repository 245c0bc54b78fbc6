// The worked example of docs/feed_server_messages.md: its hex blocks, one
// frame each, build the snapshot complete the page describes.
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "private/messages/ServerMessages.h"
#include "qv_doc_blocks.h"

using namespace Tervane::Quillora::ServerMessages;

namespace {

// Reads hex values parted by white space, so "01 ff" gives two bytes. Reading stops at the first
// word that is not hex, which would show up as a short frame.
std::string hex_bytes(const std::string& hex) {
    std::istringstream is(hex);
    std::string out;
    unsigned v;
    while (is >> std::hex >> v) out.push_back(static_cast<char>(v));
    return out;
}

}  // namespace

TEST(FeedServerMessagesDoc, WorkedExampleIsBuilt) {
    const std::vector<std::string> blocks = qv_test::doc_blocks("feed_server_messages.md");
    // One block per frame: topic, header, request id, one-time topic and count. Stops here on a
    // mismatch because the indexes below rely on it.
    ASSERT_EQ(blocks.size(), 5u);
    zmq::multipart_t message;
    for (const std::string& block : blocks) {
        const std::string frame = hex_bytes(block);
        message.addmem(frame.data(), frame.size());
    }
    // One byte for version and type plus eight for the timestamp.
    ASSERT_EQ(message[1].size(), 9u);
    ASSERT_EQ(message[4].size(), 4u);

    const auto msg =
        std::dynamic_pointer_cast<SnapshotComplete>(ServerMessage::build(message, STREAMING));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->get_source(), STREAMING);
    // Version and type share one byte, so version 1 with type 2 is 0x12.
    EXPECT_EQ(msg->get_version(), 1u);
    EXPECT_EQ(msg->get_type(), SNAPSHOT_COMPLETE);
    EXPECT_EQ(msg->get_timestamp(), 1704067200000000000LL);
    EXPECT_EQ(msg->get_topic(), "FX.EURUSD");
    EXPECT_EQ(boost::uuids::to_string(msg->get_request_id()),
              "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(msg->get_one_time_topic(), "snap.0001");
    // The count is little-endian: 300 is 0x012c, sent as 2c 01 00 00.
    EXPECT_EQ(msg->get_message_count(), 300u);
}
