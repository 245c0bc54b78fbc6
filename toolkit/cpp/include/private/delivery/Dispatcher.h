// Dispatcher: a table from descriptors to handlers and one call that waits
// for readable descriptors and runs their handlers. add_fd, remove_fd and
// size may be called from any thread, also from a handler; dispatch is for
// one thread at a time and polls a private copy of the table refreshed at
// the start of each call. m_lock is never held while polling or in a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "Error.h"
#include "vorn/sys/vorn_sys_socket.h"

namespace Tervane {
namespace Quillora {

class Dispatcher {
public:
    typedef std::function<Error(int)> DispatchHandler;
    typedef std::vector<vorn::sys_poll_sock_t> PollVector;
    typedef std::vector<DispatchHandler> HandlerVector;
    typedef std::pair<PollVector::iterator, HandlerVector::iterator> IteratorPair;

    // False when the descriptor is already present.
    bool add_fd(vorn::sys_socket_t fd, DispatchHandler handler);
    // False when the descriptor is absent.
    bool remove_fd(vorn::sys_socket_t fd);
    size_t size() const;
    // One wait of up to `timeout_ms` (negative: no limit) and one pass of
    // handler calls; ZQ_E_INVAL "Poll returned error <code>" when the poll fails.
    Error dispatch(int64_t timeout_ms);

private:
    IteratorPair find_fd(vorn::sys_socket_t fd);  // m_lock held
    void update_fds_pollable();

    mutable std::mutex m_lock;
    PollVector m_fds_for_poll;
    HandlerVector m_handlers_for_poll;
    PollVector m_fds_mutable;
    HandlerVector m_handlers_mutable;
    bool m_fds_updated = false;
};

}  // namespace Quillora
}  // namespace Tervane
