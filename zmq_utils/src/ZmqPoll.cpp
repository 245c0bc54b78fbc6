// ZeroMQ poll object: one zmq_poll over the adapters' raw handles, then the
// readable items' handlers in item order. Polling thread only.
#include "zmq_utils/ZmqPoll.h"

#include "zmq_utils/ZmqSocketAdapter.h"

namespace qdx {

bool ZmqPoll::set_poll_items(PollItems& items) {
    m_pollitems = items;
    m_zmqitems.clear();
    for (const PollItem& item : m_pollitems) {
        ZmqSocketAdapter* adapter = dynamic_cast<ZmqSocketAdapter*>(item.socket.get());
        if (!adapter) return false;
        m_zmqitems.push_back(zmq_pollitem_t{static_cast<void*>(*adapter), 0, ZMQ_POLLIN, 0});
    }
    return true;
}

int ZmqPoll::poll(long timeout) {
    const int rc = zmq_poll(m_zmqitems.data(), static_cast<int>(m_zmqitems.size()), timeout);
    if (rc < 0) throw zmq::error_t();
    for (size_t i = 0; i < m_zmqitems.size(); ++i) {
        if (m_zmqitems[i].revents & ZMQ_POLLIN) {
            const PollItem& item = m_pollitems[i];
            item.on_socket_readable(item.socket);
        }
    }
    return rc;
}

std::shared_ptr<IPoll> ZmqPollFactory::create_shared() { return std::make_shared<ZmqPoll>(); }

}  // namespace qdx
