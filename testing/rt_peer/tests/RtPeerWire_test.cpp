// Checks of the loopback peers' own chunk and frame code: frames cut into
// plain chunks and deflated chunks come back whole through the chunk reader,
// fed in any slices; chunk headers carry the lengths the record protocol
// gives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qv_bytes.h"
#include "rt_peer_wire.h"

namespace {

using rt_peer::ChunkReader;
using rt_peer::WireFrame;

std::string wire_hex(const std::string& s, size_t n) {
    return qv_test::to_hex(reinterpret_cast<const uint8_t*>(s.data()), std::min(n, s.size()));
}

// A body of `n` bytes that does not compress to nothing.
std::string wire_body(size_t n, unsigned seed) {
    std::string b(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return b;
}

// Feeds `bytes` in slices of `step` and collects the frames.
std::vector<WireFrame> wire_read_all(ChunkReader* r, const std::string& bytes, size_t step) {
    std::vector<WireFrame> out;
    for (size_t at = 0; at < bytes.size(); at += step) {
        EXPECT_TRUE(r->feed(bytes.data() + at, std::min(step, bytes.size() - at)));
        WireFrame f;
        while (r->next_frame(&f)) out.push_back(f);
    }
    return out;
}

}  // namespace

TEST(RtPeerWireFrames, FrameHeaderIsTypeAnd24BitLength) {
    std::string out;
    rt_peer::append_frame(&out, 'R', std::string("abc"));
    EXPECT_EQ(wire_hex(out, 64), "52 00 00 03 61 62 63");
    out.clear();
    rt_peer::append_frame(&out, 'Q', wire_body(0x012345, 1));
    EXPECT_EQ(wire_hex(out, 4), "51 01 23 45");
    EXPECT_EQ(out.size(), 4u + 0x012345);
}

TEST(RtPeerWireFrames, PlainChunksOf5004ByteFrameAre2047_2047_910) {
    std::string frames;
    rt_peer::append_frame(&frames, 'R', wire_body(5000, 2));
    const std::string chunks = rt_peer::plain_chunks(frames);
    ASSERT_EQ(chunks.size(), 5004u + 3 * 2);
    EXPECT_EQ(wire_hex(chunks.substr(0, 2), 2), "07 FF");
    EXPECT_EQ(wire_hex(chunks.substr(2 + 2047, 2), 2), "07 FF");
    EXPECT_EQ(wire_hex(chunks.substr(2 * (2 + 2047), 2), 2), "03 8E");  // 910
    EXPECT_EQ(rt_peer::plain_chunks(std::string()), std::string());
}

TEST(RtPeerWireFrames, PlainAndDeflatedChunksRoundTrip) {
    // Frames of the sizes around the chunk boundary, sent over one connection
    // in several writes; the reader is fed in slices of 1, 7 and 4096 bytes.
    const std::vector<size_t> sizes = {0, 1, 2043, 2044, 2047, 5000, 70000};
    for (bool deflated : {false, true}) {
        for (size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
            SCOPED_TRACE(std::string(deflated ? "deflated" : "plain") + " step " +
                         std::to_string(step));
            rt_peer::DeflateChunker deflater;
            std::string wire;
            std::vector<std::string> bodies;
            for (size_t i = 0; i < sizes.size(); ++i) {
                // Every other body repeats, so deflate has something to do.
                bodies.push_back(i % 2 ? std::string(sizes[i], 'x') : wire_body(sizes[i], i));
                std::string frames;
                rt_peer::append_frame(&frames, "QRC"[i % 3], bodies.back());
                if (deflated) {
                    ASSERT_TRUE(deflater.append_chunks(&wire, frames.data(), frames.size()));
                } else {
                    rt_peer::append_plain_chunks(&wire, frames.data(), frames.size());
                }
            }
            ChunkReader reader;
            const auto got = wire_read_all(&reader, wire, step);
            ASSERT_EQ(got.size(), sizes.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].type, "QRC"[i % 3]);
                EXPECT_TRUE(got[i].body == bodies[i]) << "frame " << i;
            }
            EXPECT_EQ(reader.buffered(), 0u);
            EXPECT_EQ(reader.compressed_chunks() > 0, deflated);
        }
    }
}

TEST(RtPeerWireFrames, DeflatedChunksCarryTheFlagAndAtMost2047Bytes) {
    rt_peer::DeflateChunker deflater;
    std::string frames;
    rt_peer::append_frame(&frames, 'R', wire_body(9000, 5));  // does not compress
    const std::string wire = deflater.chunks(frames);
    size_t n = 0;
    for (size_t at = 0; at < wire.size(); ++n) {
        const unsigned h =
            (static_cast<uint8_t>(wire[at]) << 8) | static_cast<uint8_t>(wire[at + 1]);
        EXPECT_EQ(h & 0xF800u, 0x0800u);
        at += 2 + (h & 0x07FFu);
    }
    EXPECT_GE(n, 5u);
}

TEST(RtPeerWireFrames, ReaderHeaderRules) {
    // Top four bits ignored; a zero header is an empty chunk; a frame split
    // over two chunks waits for the second.
    ChunkReader reader;
    std::vector<uint16_t> headers;
    reader.set_header_log(&headers);
    WireFrame f;
    std::string wire = "\xF0\x05" + std::string("C\x00\x00\x03x", 5);
    wire += std::string("\x00\x00", 2);
    ASSERT_TRUE(reader.feed(wire.data(), wire.size()));
    EXPECT_FALSE(reader.next_frame(&f));
    ASSERT_TRUE(reader.feed("\x00\x02yz", 4));
    ASSERT_TRUE(reader.next_frame(&f));
    EXPECT_EQ(f.type, 'C');
    EXPECT_EQ(f.body, "xyz");
    EXPECT_EQ(reader.chunks(), 3u);
    EXPECT_EQ(headers, (std::vector<uint16_t>{0xF005, 0x0000, 0x0002}));

    // A compressed piece that is not a zlib stream fails the reader for good.
    ChunkReader bad;
    EXPECT_FALSE(bad.feed("\x08\x03\xFF\xFF\xFF", 5));
    EXPECT_TRUE(bad.failed());
    EXPECT_NE(bad.error(), "");
    EXPECT_FALSE(bad.feed("\x00\x00", 2));
}
