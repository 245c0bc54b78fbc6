// A small first-generation acceptor for server-connection tests: listens on
// 127.0.0.1 (an ephemeral port) on a vorn::Selector, adopts every accepted
// socket into a new connection of type Conn (default-constructible, with
// TcpServerConnection's server_setup), and destroys closed connections in
// reap() and at its end, never inside their own callbacks.
//
// Threads: the selector's owner thread only.
#pragma once

#include <memory>
#include <vector>

#include "vorn/gen1/vorn_Selector.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"

namespace qv_test {

template <class Conn>
class Gen1Acceptor {
public:
    explicit Gen1Acceptor(vorn::Selector* sel) : m_sel(sel), m_listen(this, -1, sel) {
        vorn::sys_socket_t s = -1;
        if (vorn::sys_tcp_server_open(&s, 0, true, 0x7F000001u, 0, 0) != 0) return;
        m_listen.attach(s);
        unsigned ip = 0;
        vorn::sys_getsockname(s, &ip, &m_port);
        m_listen.set_read(&Gen1Acceptor::on_accept, nullptr);
    }
    // The connections go first: their closes report to this acceptor.
    ~Gen1Acceptor() { m_conns.clear(); }
    Gen1Acceptor(const Gen1Acceptor&) = delete;
    Gen1Acceptor& operator=(const Gen1Acceptor&) = delete;

    unsigned short port() const { return m_port; }
    // Live and closed connections, in order of acceptance.
    const std::vector<std::unique_ptr<Conn>>& connections() const { return m_conns; }
    size_t closed() const { return m_closed.size(); }
    // Destroys the connections that have closed.
    void reap() {
        for (unsigned id : m_closed)
            if (id < m_conns.size()) m_conns[id].reset();
        m_closed.clear();
    }

private:
    void on_accept(vorn::sys_time_t, void*) {
        vorn::sys_socket_t s = -1;
        if (vorn::sys_tcp_accept(m_listen, &s, nullptr, nullptr) != 0) return;
        m_conns.emplace_back(new Conn());
        const unsigned id = static_cast<unsigned>(m_conns.size() - 1);
        if (m_conns.back()->server_setup(m_sel, s, &Gen1Acceptor::on_closed, id, this) != 0)
            m_closed.push_back(id);
    }
    static void on_closed(unsigned id, void* closure) {
        static_cast<Gen1Acceptor*>(closure)->m_closed.push_back(id);
    }

    vorn::Selector* m_sel;
    vorn::Selector::Socket<Gen1Acceptor> m_listen;
    unsigned short m_port = 0;
    std::vector<std::unique_ptr<Conn>> m_conns;
    std::vector<unsigned> m_closed;
};

}  // namespace qv_test
