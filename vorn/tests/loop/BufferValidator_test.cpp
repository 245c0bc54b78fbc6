// Framed buffer validator: the frame's exact bytes and checksum, the order of
// the checks, adopting received frames (an empty one, never a short one), and
// random frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv_bytes.h"
#include "qv_doc_blocks.h"
#include "qv_log_capture.h"
#include "vorn/loop/vorn_BufferValidator.h"

using vorn::BufferValidator;

namespace {

using qv_test::Bytes;
using qv_test::from_hex;

// Copies the bytes out, so the result outlives the validator; callers pass temporaries that are
// gone at the end of their statement. Both serialize() calls must return the same pointer for the
// range to hold.
Bytes frame_of(const BufferValidator& v) {
    return Bytes(v.serialize(), v.serialize() + v.serialize_size());
}

}  // namespace

TEST(BufferValidator, FrameOfAbc) {
    BufferValidator v("abc", 3);
    // Four magic bytes, the payload length as four bytes with the highest first, the payload, then
    // a four-byte checksum: 4 + 4 + 3 + 4 = 15 bytes.
    EXPECT_EQ(from_hex("51 65 6C 76 00 00 00 03 61 62 63 B6 07 1F 5B"), frame_of(v));
    EXPECT_EQ(3u, v.size());
    // data() points into the frame itself, just past the 8-byte header. The checksum follows the
    // payload directly with no terminator, so the string is built with size().
    EXPECT_EQ(v.serialize() + 8, v.data());
    EXPECT_EQ("abc", std::string(reinterpret_cast<const char*>(v.data()), v.size()));
    EXPECT_TRUE(v.is_valid());
    EXPECT_EQ(0xCA2E9442u, BufferValidator::checksum("a", 1));
}

TEST(BufferValidator, EmptyPayloadAndEmptyValidator) {
    BufferValidator empty_payload("", 0);
    // An empty payload still has a full 12-byte frame, with length and checksum both zero. The
    // default-constructed validator below differs: it holds no frame and its data() is null.
    EXPECT_EQ(from_hex("51 65 6C 76 00 00 00 00 00 00 00 00"), frame_of(empty_payload));
    EXPECT_EQ(0u, empty_payload.size());
    EXPECT_TRUE(empty_payload.is_valid());

    BufferValidator none;
    EXPECT_TRUE(none.is_valid());
    EXPECT_EQ(0, none._validate());
    EXPECT_EQ(0u, none.size());
    EXPECT_EQ(nullptr, none.data());
}

TEST(BufferValidator, ChecksInOrder) {
    // 8 header bytes, 7 of payload and 4 of checksum make 19: the payload is at offsets 8 to 14,
    // the checksum at 15 to 18.
    const Bytes good = frame_of(BufferValidator("payload", 7));
    const struct {
        const char* what;
        size_t offset;  // byte changed, or the size kept when `cut`
        bool cut;
        int code;
    } cases[] = {
        {"payload byte", 9, false, 3},
        {"checksum byte", 17, false, 3},
        {"magic byte", 1, false, 1},
        {"length byte", 7, false, 2},
        {"last byte dropped", good.size() - 1, true, 2},
        {"header only", 8, true, 2},
        {"magic only", 4, true, 2},
        {"part of magic", 3, true, 1},
    };
    // The code tells which check stopped the frame: 1 magic, 2 length, 3 checksum. Flipping offset
    // 7 turns the length from 7 into 39, which the 19 bytes cannot match, so 2 is reported before
    // the checksum counts.
    for (const auto& c : cases) {
        Bytes frame = good;
        if (c.cut)
            frame.resize(c.offset);
        else
            frame[c.offset] ^= 0x20;
        BufferValidator v;
        // A new capture for each case, so the comparison below also proves that a refusal logs
        // exactly one line.
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_FALSE(v.deserialize(frame.data(), frame.size())) << c.what;
        EXPECT_EQ((std::vector<std::string>{"Deserialization failed to validate, error=" +
                                            std::to_string(c.code)}),
                  log.lines())
            << c.what;
    }
}

TEST(BufferValidator, DeserializeKeepsTheGoodFrameOnFailure) {
    BufferValidator sender("hello", 5);
    BufferValidator receiver("old", 3);
    Bytes damaged = frame_of(sender);
    // The third payload byte: magic and length stay right, so only the checksum can refuse this
    // frame.
    damaged[10] ^= 1;
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        EXPECT_FALSE(receiver.deserialize(damaged.data(), damaged.size()));
        EXPECT_EQ(1u, log.lines().size());
    }
    EXPECT_EQ("old", std::string(reinterpret_cast<const char*>(receiver.data()), receiver.size()));

    const Bytes shipped = frame_of(sender);
    EXPECT_TRUE(receiver.deserialize(shipped.data(), shipped.size()));
    EXPECT_EQ(shipped, frame_of(receiver));
    EXPECT_EQ("hello",
              std::string(reinterpret_cast<const char*>(receiver.data()), receiver.size()));
    EXPECT_TRUE(receiver.is_valid());
}

// An empty received frame is taken like an empty validator: it replaces the
// frame held, holds none and is valid. A frame of 1 to 11 bytes, shorter
// than its 12-byte frame, is refused and the validator stays as it was.
TEST(BufferValidator, EmptyReceivedFrameIsValidShortOnesAreRefused) {
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    BufferValidator none;
    EXPECT_TRUE(none.deserialize(nullptr, 0));
    EXPECT_EQ(nullptr, none.data());
    EXPECT_EQ(0u, none.size());
    EXPECT_TRUE(none.is_valid());
    // An empty validator's own serialisation reads back.
    BufferValidator empty_again("kept", 4);
    EXPECT_TRUE(empty_again.deserialize(none.serialize(), none.serialize_size()));
    EXPECT_EQ(0u, empty_again.size());
    EXPECT_EQ(nullptr, empty_again.data());
    EXPECT_TRUE(log.lines().empty());
    // Magic, a zero length and three of the four zero checksum bytes: one more zero would complete
    // the valid empty-payload frame. Prefixes of 1 to 3 bytes fail with error 1, those of 4 to 11
    // with error 2.
    const unsigned char magic_and_length[] = {'Q', 'e', 'l', 'v', 0, 0, 0, 0, 0, 0, 0};
    for (size_t n = 1; n <= sizeof(magic_and_length); ++n) {
        BufferValidator v("kept", 4);
        EXPECT_FALSE(v.deserialize(magic_and_length, n)) << n;
        EXPECT_EQ(4u, v.size()) << n;
    }
    ASSERT_EQ(11u, log.lines().size());
    EXPECT_EQ("Deserialization failed to validate, error=1", log.lines().front());
    EXPECT_EQ("Deserialization failed to validate, error=2", log.lines().back());
}

TEST(BufferValidator, IsValidLogsCodeAndFrame) {
    // A frame damaged after it was built.
    BufferValidator damaged;
    damaged._init("abc", 3);
    // Writes into the validator's own buffer, past the const of serialize(). 'X' is 0x58, the
    // first byte of the dump looked for below.
    const_cast<unsigned char*>(damaged.serialize())[0] = 'X';
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    EXPECT_FALSE(damaged.is_valid());
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ(0u, log.lines()[0].find("Validation failed error=1 BufferValidator:\n"));
    EXPECT_NE(std::string::npos, log.lines()[0].find("58 65 6c 76"));
}

TEST(BufferValidator, RandomFrames) {
    for (int i = 0; i < 20; ++i) {
        // Size 0 asks for a random payload length of at least 1; a nonzero size, as in the 100
        // below, is used as given.
        BufferValidator v(static_cast<size_t>(0));
        EXPECT_TRUE(v.is_valid());
        EXPECT_GE(v.size(), 1u);
        EXPECT_LE(v.size(), 8192u);
        EXPECT_EQ(v.size() + 12, v.serialize_size());
    }
    BufferValidator fixed(static_cast<size_t>(100));
    EXPECT_EQ(100u, fixed.size());
    EXPECT_TRUE(fixed.is_valid());
    // The limit is static, shared by all validators, so it must be put back for later tests. The
    // check in between is an EXPECT, which lets a failure still reach the restore.
    const size_t saved = BufferValidator::MaxBufferSize;
    BufferValidator::MaxBufferSize = 1;
    EXPECT_EQ(1u, BufferValidator(static_cast<size_t>(0)).size());
    BufferValidator::MaxBufferSize = saved;
}

// The worked example of docs/framed_buffer.md, built and read back.
TEST(BufferValidator, DocumentedExample) {
    const std::vector<std::string> blocks = qv_test::doc_blocks("framed_buffer.md");
    // Stops before blocks[0] is read if the document has no block; a second block added there
    // fails the test too.
    ASSERT_EQ(1u, blocks.size());
    const Bytes documented = from_hex(blocks[0]);
    EXPECT_EQ(documented, frame_of(BufferValidator("abc", 3)));
    BufferValidator received;
    EXPECT_TRUE(received.deserialize(documented.data(), documented.size()));
    EXPECT_EQ("abc", std::string(reinterpret_cast<const char*>(received.data()), received.size()));
}
