// Dispatcher: a table from descriptors to handlers and one call that waits
// for readable descriptors and runs their handlers. add_fd, remove_fd and
// size may be called from any thread, also from a handler. dispatch may be
// called from several threads: the calls take turns (a second caller waits
// for its turn within its own time-out), and a call from a handler of the
// same thread's dispatch is refused. The descriptors live in one epoll set
// (level-triggered, readable), so a dispatch costs the ready descriptors,
// not the registered ones. m_lock and m_turn_lock are never held while
// waiting or in a handler, nor together. When a handler forks (an
// application's callback), the child's pass ends after it: the rest is the
// parent's, whose descriptors and turn the child shares or lacks.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Error.h"
#include "vorn/sys/vorn_sys_process_mark.h"
#include "vorn/sys/vorn_sys_socket.h"

namespace Tervane {
namespace Quillora {

class Dispatcher {
public:
    typedef std::function<Error(int)> DispatchHandler;

    Dispatcher();
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // False when the descriptor is already present.
    bool add_fd(vorn::sys_socket_t fd, DispatchHandler handler);
    // False when the descriptor is absent. A handler removed while a
    // dispatch runs is not called from then on. Remove a descriptor before
    // closing it.
    bool remove_fd(vorn::sys_socket_t fd);
    size_t size() const;
    // One wait of up to `timeout_ms` (negative: no limit) and one pass over
    // the descriptors found readable (or in error), in the order they were
    // added; ZQ_E_INVAL "Poll returned error <code>" when the wait fails.
    // Descriptors added during the pass wait for the next call. While
    // another thread dispatches, waits for it within the same time-out (no
    // handler called when it runs out: ZQ_NO_ERROR). From a handler of this
    // thread's own dispatch: ZQ_E_INVAL "Dispatch called from within a
    // dispatch callback".
    Error dispatch(int64_t timeout_ms);

private:
    // One registration. Adding the same descriptor number again, after a
    // removal, makes a new entry with a new sequence number, so a readiness
    // report of the old one never reaches the new handler.
    struct Entry {
        Entry(vorn::sys_socket_t entry_fd, uint64_t entry_seq, DispatchHandler entry_handler)
            : fd(entry_fd), seq(entry_seq), handler(std::move(entry_handler)) {}
        const vorn::sys_socket_t fd;
        const uint64_t seq;  // addition order
        const DispatchHandler handler;
        std::atomic<bool> live{true};  // cleared by remove_fd
    };
    typedef std::shared_ptr<Entry> EntryPtr;

    // Waits up to `timeout_ms` (negative: no limit) for the turn; false when
    // the wait ran out.
    bool take_turn(int64_t timeout_ms);
    void end_turn();
    // The entries of this wait's reports into m_ready, in addition order;
    // reports of removed registrations are dropped. Takes m_lock once.
    void collect_ready(int reported);

    const int m_epoll_fd;
    const int m_epoll_error;  // errno of a failed epoll_create1, else 0
    // The fork count of the process whose pass it is (a load, where the pid
    // would cost a system call after each handler).
    const uint32_t m_generation = vorn::sys_process_mark().generation;

    mutable std::mutex m_lock;
    std::unordered_map<vorn::sys_socket_t, EntryPtr> m_entries;  // m_lock
    uint64_t m_next_seq = 0;                                     // m_lock
    std::atomic<size_t> m_count{0};  // m_entries.size(), sizes the report buffer

    // The turn: the thread inside dispatch, which alone touches the report
    // buffers. m_turn_lock guards both fields.
    std::mutex m_turn_lock;
    std::condition_variable m_turn_free;
    bool m_turn_taken = false;
    std::thread::id m_turn_owner;
    std::vector<struct epoll_event> m_events;
    std::vector<EntryPtr> m_ready;
};

}  // namespace Quillora
}  // namespace Tervane
