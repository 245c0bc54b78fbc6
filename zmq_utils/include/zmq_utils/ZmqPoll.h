// IPoll over zmq_poll for ZeroMQ socket adapters, and its factory.
//
// Owns: copies of the items last set and one ZeroMQ poll entry per item.
// Threads: the polling thread only; handlers run there.
// Must not: watch a socket that is not a ZmqSocketAdapter.
#pragma once

#include <vector>

#include "zmq_utils/IPoll.h"

namespace qdx {

class ZmqPoll : public IPoll {
public:
    // Entries only for the items before the first socket that is absent or no
    // ZeroMQ adapter; false in that case.
    bool set_poll_items(PollItems& items) override;
    // Throws zmq::error_t when ZeroMQ's poll fails; a readable item without
    // a handler raises std::bad_function_call.
    int poll(long timeout) override;

private:
    PollItems m_pollitems;
    std::vector<zmq_pollitem_t> m_zmqitems;
};

class ZmqPollFactory : public IPollFactory {
public:
    std::shared_ptr<IPoll> create_shared() override;
};

}  // namespace qdx
