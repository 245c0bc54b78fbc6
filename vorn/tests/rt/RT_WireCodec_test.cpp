// The shared chunk reader at its edges: the mark at which a reader stops
// taking chunks (exactly reached or one short), a refused header seen before
// its payload has arrived, and a failed piece that ends a walk after the
// chunks before it were taken.
#include <gtest/gtest.h>

#include <cstdint>

#include "qv_bytes.h"
#include "qv_log_capture.h"
#include "vorn/rt/internal/vorn_RT_ChunkInflater.h"
#include "vorn/rt/internal/vorn_RT_WireCodec.h"

namespace {

using qv_test::Bytes;
using qv_test::from_hex;
using qv_test::to_hex;
namespace rt_wire = vorn::rt_wire;

TEST(RtWireCodecChunks, WalkEndsAtTheMarkARefusalOrAFailedPiece) {
    struct WalkCase {
        const char* name;
        const char* in;
        unsigned refused_bits;
        size_t stop_at;
        bool inflater;
        size_t used;
        vorn::rt_errno error;
        bool refused;
        unsigned header;
        const char* stream;
    };
    const WalkCase cases[] = {
        {"mark reached exactly", "00 03 41 42 43 00 01 44", 0, 3, true, 5, vorn::RT_NO_ERROR, false,
         0, "41 42 43"},
        {"mark one short", "00 03 41 42 43 00 01 44", 0, 4, true, 8, vorn::RT_NO_ERROR, false, 0,
         "41 42 43 44"},
        {"refused header without its payload", "00 01 41 10 05", 0xF800, SIZE_MAX, false, 3,
         vorn::RT_E_PROTOCOL, true, 0x1005, "41"},
        {"compressed piece without an inflater", "00 01 41 08 00", 0, SIZE_MAX, false, 3,
         vorn::RT_E_PROTOCOL, true, 0x0800, "41"},
        {"piece that does not inflate", "00 01 41 08 02 FF FF 00 01 42", 0, SIZE_MAX, true, 3,
         vorn::RT_E_PROTOCOL, false, 0x0802, "41"},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        vorn::RT_ChunkInflater inflater;
        vorn::DynBuffer frames(16);
        const Bytes in = from_hex(c.in);
        const rt_wire::ChunkRules rules = {c.refused_bits, c.stop_at, 1024};
        const rt_wire::ChunkWalk walk = rt_wire::take_chunks(
            in.data(), in.size(), rules, c.inflater ? &inflater : nullptr, frames);
        EXPECT_EQ(c.used, walk.used);
        EXPECT_EQ(c.error, walk.error);
        EXPECT_EQ(c.refused, walk.refused);
        if (c.error != vorn::RT_NO_ERROR) {
            EXPECT_EQ(c.header, walk.header);
        }
        EXPECT_EQ(c.stream, to_hex(frames.data(), frames.size()));
    }
}

}  // namespace
