// TimerManager: steady-clock timers whose completions all run on one
// background thread ("the toolkit timer thread"), one manager per consumer.
// create_timer may be called from any thread; users arm and cancel their
// timers themselves. Completions must not destroy the last owner of the
// manager's users in a way that joins this thread from itself (the
// destructor detects that case and detaches instead).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <thread>

namespace Tervane {
namespace Quillora {

class TimerManager {
public:
    typedef std::shared_ptr<boost::asio::steady_timer> TimerPtr;
    typedef std::shared_ptr<TimerManager> ptr;

    // Creates the service and starts the thread.
    TimerManager();
    // Stops the service and joins the thread; waits still pending are
    // discarded without their completions being called. A completion that
    // has not run yet (a cancelled wait included) stays in the service until
    // its last timer goes: it must hold its timer, or an owner of it, only
    // weakly, or the three keep one another alive.
    ~TimerManager();
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;

    // A new, unarmed timer bound to this manager's service. The timer keeps
    // the service object alive, so a timer outliving its manager is safe to
    // destroy (it never completes once the manager is gone).
    TimerPtr create_timer();
    // True on this manager's thread (inside a completion).
    bool on_thread() const;

private:
    std::shared_ptr<boost::asio::io_context> m_service;
    std::thread m_thread;
};

}  // namespace Quillora
}  // namespace Tervane
