// SessionCommands: the consumer's session handlers, from nothing to a
// logged-in session and back: STOP, AUTHENTICATE, CONNECT, DISCONNECT,
// LOGIN and CONNECTION_CHANGED; the connection-change reports of the
// channel components; closing and resetting the connection; and the
// one-time-password renewal failure. Handlers, close_connection and
// reset_connection run on the command thread only (m_sync_connects needs no
// lock); set_component_connected runs on monitor and component threads
// under m_conn_changed_lock, taking the consumer's other locks one at a
// time inside it; otp_renew_failed runs on the authenticator's timer thread
// under its session lock and only queues a command.
#pragma once

#include <boost/uuid/uuid.hpp>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "private/engine/Command.h"

namespace Tervane {
namespace Quillora {

class ZQConsumerImpl;

class SessionCommands {
public:
    // Stands for the shared key in traces and in the AUTHENTICATE results.
    static const char* const MASKED_KEY;

    explicit SessionCommands(ZQConsumerImpl& consumer);
    SessionCommands(const SessionCommands&) = delete;
    SessionCommands& operator=(const SessionCommands&) = delete;

    void handle_stop(const Command::ptr& cmd);
    void handle_authenticate(const Command::ptr& cmd);
    void handle_connect(const Command::ptr& cmd);
    void handle_disconnect(const Command::ptr& cmd);
    void handle_log_in(const Command::ptr& cmd);
    void handle_connection_changed(const Command::ptr& cmd);

    // Unsubscribes, logs out, disconnects and drops the one-time-password
    // session, as far as each is in place; never fails.
    void close_connection();
    // close_connection(), then the connection recoverer starts.
    void reset_connection();

    // The callback a component reports its connection state through.
    std::function<void(bool)> get_connection_change_callback(int id);
    // Records the component's state; queues CONNECTION_CHANGED when the
    // overall state flips.
    void set_component_connected(int id, bool connected);
    // Queues a local FORCE_DISCONNECT with the renewal failure as reason.
    void otp_renew_failed(const std::string& description);

private:
    ZQConsumerImpl& m_consumer;
    std::mutex m_conn_changed_lock;
    // Synchronous CONNECT commands waiting for the link to come up.
    std::set<boost::uuids::uuid> m_sync_connects;
};

}  // namespace Quillora
}  // namespace Tervane
