// The worked example of docs/channel_requests.md: the request frames a
// pending-snapshot request puts on the wire, and the reply that makes it
// succeed, both read from the page's hex blocks.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "../channel_test_util.h"
#include "private/channels/Worker.h"
#include "qv_doc_blocks.h"

using namespace Tervane::Quillora;
using namespace channel_test;

namespace {

std::string from_hex(const std::string& block) {
    std::istringstream in(block);
    std::string out;
    unsigned byte = 0;
    while (in >> std::hex >> byte) out += static_cast<char>(byte);
    return out;
}

}  // namespace

TEST(ChannelRequestsDoc, WorkedExampleIsWhatTheRequestSendsAndAccepts) {
    const std::vector<std::string> blocks = qv_test::doc_blocks("channel_requests.md");
    ASSERT_EQ(7u, blocks.size());

    SocketFactorySet factories = make_factories();
    Worker worker(nullptr, nullptr, 2, 0, factories, nullptr);
    ASSERT_EQ(Error::NoError, worker.start());
    EXPECT_EQ("inproc://Worker2ControlAddress", worker.control_address());
    // A stand-in records the request and answers with the page's reply.
    qdx::ISocket::ptr stand_in = factories.socket->create_shared(ZMQ_ROUTER);
    stand_in->bind("inproc://doc-example");
    worker.control_address("inproc://doc-example");
    std::vector<std::string> request;
    std::thread server([&] {
        zmq::multipart_t m;
        if (!recv_within(*stand_in, m)) return;
        zmq::multipart_t reply;
        reply.add(m.pop());  // the requester's routing id
        for (size_t i = 0; i < m.size(); ++i) request.push_back(m[i].to_string());
        reply.addstr(from_hex(blocks[5]));
        reply.addstr(from_hex(blocks[6]));
        stand_in->send(reply, 0);
    });
    qdx::ISocket::ptr sender = factories.socket->create_shared(ZMQ_DEALER);
    EXPECT_EQ(Error::NoError, worker.set_pending_snap(sender, "ott-1", "1|FX|", 1000));
    server.join();
    ASSERT_EQ(5u, request.size());
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(from_hex(blocks[i]), request[i]) << "frame " << i;
    stand_in->close();
    sender->close();
}
