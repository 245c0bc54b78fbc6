// Poller: the polling thread reads its own copy of the item list without a
// lock and takes one locked copy only when another thread edited the set.
// Reading reuses one multipart container per socket, so a steady stream of
// messages costs no container allocation per message or per pass.
#include "zmq_utils/Poller.h"

#include "vorn/log/vorn_Logger.h"

namespace qdx {

Poller::Poller(const std::shared_ptr<IPollFactory>& poll_factory, size_t batch_size)
    : m_batch_size(batch_size), m_poll(poll_factory->create_shared()) {}

void Poller::add_socket(const std::string& name, ISocket::ptr socket, MessageHandler handler) {
    if (!handler) {
        VORN_ERROR("Cannot add socket to poller with null MessageHandler");
        return;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    // Each socket keeps its own container, so a handler that takes frames
    // off one socket's messages does not shift the storage another reuses.
    auto state = std::make_shared<ReadState>();
    m_items_with_lock.push_back(
        PollItem{socket, [this, handler, name, state](const ISocket::ptr& s) {
                     read_from_socket(s, handler, name, *state);
                 }});
    m_name_map[socket] = name;
    m_set_updated.store(true);
}

bool Poller::remove_socket(ISocket::ptr socket) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_items_with_lock.begin(); it != m_items_with_lock.end(); ++it) {
        if (it->socket == socket) {
            m_items_with_lock.erase(it);
            m_name_map.erase(socket);
            m_set_updated.store(true);
            return true;
        }
    }
    return false;
}

bool Poller::update_no_lock_set() {
    if (!m_set_updated.load()) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    m_items_no_lock = m_items_with_lock;
    m_set_updated.store(false);
    return true;
}

int Poller::poll(long timeout) {
    if (update_no_lock_set()) m_poll->set_poll_items(m_items_no_lock);
    try {
        return m_poll->poll(timeout);
    } catch (const zmq::error_t& e) {
        VORN_ERROR("Error polling sockets (" << get_names() << "): " << e.what());
        return -1;
    }
}

void Poller::read_from_socket(const ISocket::ptr& socket, const MessageHandler& handler,
                              const std::string& name) {
    ReadState state;
    read_from_socket(socket, handler, name, state);
}

void Poller::read_from_socket(const ISocket::ptr& socket, const MessageHandler& handler,
                              const std::string& name, ReadState& state) {
    zmq::multipart_t& message = state.message;
    try {
        if (state.type < 0) {
            int type = 0;
            size_t len = sizeof(type);
            socket->getsockopt(ZMQ_TYPE, &type, len);
            state.type = type;
        }
        // A REP socket must answer before it reads again.
        const size_t n = state.type == ZMQ_REP ? 1 : m_batch_size;
        for (size_t i = 0; i < n; ++i) {
            if (!socket->recv(message, ZMQ_DONTWAIT)) break;
            if (message.empty()) continue;
            try {
                handler(message);
            } catch (const zmq::error_t& e) {
                VORN_ERROR("Error in handler for " << name << ": " << e.what());
            }
        }
    } catch (const zmq::error_t& e) {
        VORN_ERROR("Error reading from " << name << ": " << e.what());
    }
    // The frames go now; the container's storage stays for the next pass.
    message.clear();
}

std::string Poller::get_names() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string names;
    const char* separator = "";
    for (const auto& entry : m_name_map) {
        names += separator;
        names += entry.second;
        separator = ", ";
    }
    return names;
}

void Poller::close_all_sockets() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (PollItem& item : m_items_with_lock)
        if (item.socket) item.socket->close();
}

}  // namespace qdx
