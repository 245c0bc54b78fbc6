// The worked example of docs/record_protocol_wire.md, rebuilt from messages,
// requests and the engine and compared with the page's own blocks.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qv_bytes.h"
#include "qv_doc_blocks.h"
#include "rt_wire_test_bytes.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Protocol.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RT_RequestRep.h"

namespace {

using qv_test::Bytes;
using qv_test::from_hex;
using qv_test::to_hex;

// Decodes the page's hex and encodes it again, so both sides of a comparison carry to_hex's
// formatting and the page's own layout does not matter.
std::string doc_hex(const std::string& block) { return to_hex(from_hex(block)); }

template <class T>
std::string doc_body(const T& item) {
    return to_hex(rt_wire_test::body_of(item));
}

// Takes the engine's pending output in one call, so an example must fit in 256 bytes to be
// compared whole.
std::string doc_sent(vorn::RT_Protocol& p) {
    char buf[256];
    unsigned n = 0;
    p.get_data_to_send(buf, sizeof buf, &n);
    return to_hex(reinterpret_cast<const uint8_t*>(buf), n);
}

TEST(RtWireDoc, WorkedExample) {
    const std::vector<std::string> blocks = qv_test::doc_blocks("record_protocol_wire.md");
    // Blocks are addressed by position below, so a block added to or removed from the page stops
    // the test here instead of shifting every index.
    ASSERT_EQ(8u, blocks.size());

    vorn::RT_Message empty;
    empty.set_tag(5);
    empty.set_key("IBM");
    EXPECT_EQ(doc_hex(blocks[0]), doc_body(empty));

    // The copy keeps tag 5 and key IBM; only the complete flag and field 300 are new.
    vorn::RT_Message one = empty;
    one.set_complete(true);
    one.append(300, "101.25");
    EXPECT_EQ(doc_hex(blocks[1]), doc_body(one));

    vorn::RT_Message error;
    error.set_tag(-2);
    error.set_error(vorn::RT_E_PROTOCOL, "bad");
    EXPECT_EQ(doc_hex(blocks[2]), doc_body(error));

    // The engine writes the plain chunk, whose payload is the frame.
    vorn::RT_Protocol writer(false);
    writer.send_message(one, false);
    EXPECT_EQ(doc_hex(blocks[4]), doc_sent(writer));
    // Each byte is two digits and a space, so dropping 6 characters removes the 2-byte chunk
    // header and leaves the frame.
    EXPECT_EQ(doc_hex(blocks[3]), doc_hex(blocks[4]).substr(6));

    // Both chunks read back to the message.
    for (size_t chunk : {4u, 5u}) {
        SCOPED_TRACE(chunk);
        const Bytes in = from_hex(blocks[chunk]);
        // A new reader per chunk, so nothing buffered from the first can help decode the second.
        vorn::RT_Protocol reader(false);
        ASSERT_EQ(vorn::RT_NO_ERROR,
                  reader.recved_data(reinterpret_cast<const char*>(in.data()), in.size()));
        vorn::RT_Message msg;
        vorn::RT_Request req;
        vorn::RT_MSGS type;
        bool read = false;
        ASSERT_EQ(vorn::RT_NO_ERROR, reader.read_next_message(&msg, &req, &type, &read));
        ASSERT_TRUE(read);
        EXPECT_EQ(vorn::RT_RESP_MSG, type);
        EXPECT_EQ(doc_hex(blocks[1]), doc_body(msg));
    }

    vorn::RT_Request watch("SVC", "IBM", false, vorn::RT_Request::SYMBOL_TYPE_NATIVE);
    watch.rep->tag = 7;
    EXPECT_EQ(doc_hex(blocks[6]), doc_body(watch));
    std::ostringstream text;
    // Block 7 ends with a newline, which is added here to match.
    text << watch << "\n";
    EXPECT_EQ(blocks[7], text.str());
}

}  // namespace
