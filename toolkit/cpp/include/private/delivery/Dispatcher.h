// Dispatcher: a table from descriptors to handlers and one call that waits
// for readable descriptors and runs their handlers. add_fd, remove_fd and
// size may be called from any thread, also from a handler. dispatch may be
// called from several threads: the calls take turns (a second caller waits
// for its turn within its own time-out), and a call from a handler of the
// same thread's dispatch is refused. Each call polls a private copy of the
// table refreshed at its start. m_lock and m_turn_lock are never held while
// polling or in a handler, nor together.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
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
    // handler calls; ZQ_E_INVAL "Poll returned error <code>" when the poll
    // fails. While another thread dispatches, waits for it within the same
    // time-out (no handler called when it runs out: ZQ_NO_ERROR). From a
    // handler of this thread's own dispatch: ZQ_E_INVAL "Dispatch called
    // from within a dispatch callback".
    Error dispatch(int64_t timeout_ms);

private:
    IteratorPair find_fd(vorn::sys_socket_t fd);  // m_lock held
    void update_fds_pollable();
    // Waits up to `timeout_ms` (negative: no limit) for the turn; false when
    // the wait ran out.
    bool take_turn(int64_t timeout_ms);
    void end_turn();

    mutable std::mutex m_lock;
    // The turn: the thread inside dispatch, which alone touches the poll
    // copy. m_turn_lock guards both fields.
    std::mutex m_turn_lock;
    std::condition_variable m_turn_free;
    bool m_turn_taken = false;
    std::thread::id m_turn_owner;
    PollVector m_fds_for_poll;
    HandlerVector m_handlers_for_poll;
    PollVector m_fds_mutable;
    HandlerVector m_handlers_mutable;
    bool m_fds_updated = false;
};

}  // namespace Quillora
}  // namespace Tervane
