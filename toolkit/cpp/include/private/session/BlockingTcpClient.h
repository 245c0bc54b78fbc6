// BlockingTcpClient: a synchronous TCP client whose every operation (connect,
// write, read up to a delimiter byte) is bounded by a time-out. Built on a
// private Boost.Asio I/O service that runs only inside the operations, on the
// caller's thread: each operation starts the asynchronous form and drives the
// service one completion at a time until it completes, while a deadline
// actor closes the socket when the operation's deadline passes.
//
// Used by the connection information for endpoint discovery and the
// authentication handshake, one client per exchange. One thread at a time;
// no lock, no thread of its own. Results are Error values; an operation
// whose deadline passed also logs its cause at ERROR just before (the peer's
// host and port, "timed out after N s"), since the result then only reads
// "Operation canceled".
// Received bytes are held up to MAX_INPUT_BYTES; a reply longer than that
// without the delimiter fails the read.
#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <string>

#include "Error.h"

namespace Tervane {
namespace Quillora {

class BlockingTcpClient {
public:
    typedef boost::posix_time::time_duration time_duration;

    static constexpr std::size_t MAX_INPUT_BYTES = 65536;

    BlockingTcpClient();
    // Closes the socket; pending handlers are dropped uncalled.
    ~BlockingTcpClient();
    BlockingTcpClient(const BlockingTcpClient&) = delete;
    BlockingTcpClient& operator=(const BlockingTcpClient&) = delete;

    // `host` is "name:port" (further ':' parts are ignored). Tries every
    // resolved endpoint in turn within one deadline.
    Error connect(const std::string& host, time_duration timeout);
    // Sends every byte of `data`, nothing added.
    Error write(const std::string& data, time_duration timeout);
    // Receives until `ch` has arrived; `data_out` then holds every byte
    // received so far, the delimiter and anything behind it included. On
    // failure `data_out` is empty and the bytes stay buffered.
    Error read_until(char ch, time_duration timeout, std::string& data_out);

private:
    // The deadline actor: closes the socket once the deadline has passed.
    void check_deadline();
    // Arms the deadline `timeout` from now.
    void arm(time_duration timeout);
    // After a failed operation: logs "<what> <peer> timed out after N s" when
    // its deadline closed the socket.
    void log_timeout(const char* what) const;
    // Runs the service until `ec` no longer holds the would-block marker.
    void run_until_complete(const boost::system::error_code& ec);

    boost::asio::io_context m_io_service;
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::deadline_timer m_deadline;
    boost::asio::streambuf m_input_buffer;
    std::string m_peer;              // "host:port" of the last connect
    time_duration m_timeout;         // of the operation under way
    bool m_deadline_passed = false;  // the actor closed the socket
};

}  // namespace Quillora
}  // namespace Tervane
