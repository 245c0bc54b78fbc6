// BlockingTcpClient (see BlockingTcpClient.h): each operation arms the
// deadline, starts its asynchronous form with a handler that stores the
// result code, and runs the private service until that code is no longer the
// would-block marker, which no completed operation reports.
#include "private/session/BlockingTcpClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/algorithm/string/split.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <vector>

#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Opens `sock` for `protocol` close-on-exec from its creation (the
// connect would open it without): no program the process starts holds it.
void open_close_on_exec(tcp::socket& sock, const tcp& protocol, error_code& ec) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        ec = error_code(errno, boost::system::system_category());
        return;
    }
    sock.assign(protocol, fd, ec);
    // A failed assign leaves the descriptor with this function, so it is closed here; after a
    // successful one the socket owns it and closes it.
    if (ec) ::close(fd);
}

}  // namespace

BlockingTcpClient::BlockingTcpClient()
    : m_socket(m_io_service), m_deadline(m_io_service), m_input_buffer(MAX_INPUT_BYTES) {
    // An infinite expiry keeps the actor idle until arm() sets a real one. The wait started next
    // has its handler run inside run_until_complete(), on the caller's thread, so the deadline
    // state needs no lock.
    m_deadline.expires_at(boost::posix_time::pos_infin);
    check_deadline();
}

BlockingTcpClient::~BlockingTcpClient() {
    error_code ignored;
    m_socket.close(ignored);
}

void BlockingTcpClient::check_deadline() {
    // The handler also runs when arm() moves the expiry, because that cancels the wait, so the
    // clock decides here and not the handler's error code. Closing the socket makes the operation
    // in progress finish with an error, which ends the loop in run_until_complete(). The infinite
    // expiry keeps the next wait from firing at once.
    if (m_deadline.expires_at() <= asio::deadline_timer::traits_type::now()) {
        error_code ignored;
        m_socket.close(ignored);
        m_deadline.expires_at(boost::posix_time::pos_infin);
        m_deadline_passed = true;
    }
    m_deadline.async_wait([this](const error_code&) { check_deadline(); });
}

void BlockingTcpClient::arm(time_duration timeout) {
    m_timeout = timeout;
    m_deadline_passed = false;
    // Setting the expiry cancels the wait in progress; its handler then finds the new time still
    // ahead and waits again.
    m_deadline.expires_from_now(timeout);
}

void BlockingTcpClient::log_timeout(const char* what) const {
    if (!m_deadline_passed) return;
    const long ms = static_cast<long>(m_timeout.total_milliseconds());
    // 10000 ms is logged as "10 s", while 1500 ms is logged as "1500 ms", so the division never
    // drops a fraction.
    if (ms % 1000 == 0)
        VORN_ERROR(what << " " << m_peer << " timed out after " << ms / 1000 << " s");
    else
        VORN_ERROR(what << " " << m_peer << " timed out after " << ms << " ms");
}

// The code lives in the caller's frame and the completion handler writes to it by reference, so
// this must not return before that handler has run.
void BlockingTcpClient::run_until_complete(const error_code& ec) {
    while (ec == asio::error::would_block) {
        // The actor's wait keeps the service busy; a stopped service is
        // restarted rather than spun on.
        if (m_io_service.run_one() == 0) m_io_service.restart();
    }
}

Error BlockingTcpClient::connect(const std::string& host, time_duration timeout) {
    std::vector<std::string> parts;
    // "host:8000" gives two parts and passes the check below; "host" gives one and is refused.
    boost::algorithm::split(parts, host, [](char c) { return c == ':'; });
    if (parts.size() < 2) return Error(Error::ZQ_E_INVAL, "No port found in host " + host);
    m_peer = parts[0] + ":" + parts[1];
    try {
        tcp::resolver resolver(m_io_service);
        const tcp::resolver::results_type endpoints =
            resolver.resolve(parts[0], parts[1], tcp::resolver::address_configured);
        arm(timeout);
        // This value is reported if the lookup yields no endpoint and the loop body never runs.
        error_code ec = asio::error::host_not_found;
        for (const auto& entry : endpoints) {
            // A failed attempt can leave the socket open, and a new descriptor cannot be assigned
            // to an open socket.
            if (m_socket.is_open()) m_socket.close();
            open_close_on_exec(m_socket, entry.endpoint().protocol(), ec);
            if (ec) continue;
            ec = asio::error::would_block;
            m_socket.async_connect(entry.endpoint(), [&ec](const error_code& e) { ec = e; });
            run_until_complete(ec);
            if (!ec && m_socket.is_open()) return Error::NoError;
            // The deadline actor closed the socket under a completed connect.
            if (!ec) ec = asio::error::operation_aborted;
        }
        log_timeout("Connecting to");
        return Error(Error::ZQ_E_NO_CONN, "Unable to connect to " + host + ": " + ec.message());
    } catch (const boost::system::system_error& e) {
        return Error(Error::ZQ_E_NO_CONN, "Unable to connect to " + host + ": " + e.what());
    }
}

Error BlockingTcpClient::write(const std::string& data, time_duration timeout) {
    arm(timeout);
    error_code ec = asio::error::would_block;
    // The buffer refers to the caller's string without copying it, which holds because this call
    // blocks until the write has ended.
    asio::async_write(m_socket, asio::buffer(data),
                      [&ec](const error_code& e, std::size_t) { ec = e; });
    run_until_complete(ec);
    if (ec) {
        log_timeout("Writing to");
        return Error(Error::ZQ_E_NO_CONN, "Unable to write to socket: " + ec.message());
    }
    return Error::NoError;
}

Error BlockingTcpClient::read_until(char ch, time_duration timeout, std::string& data_out) {
    data_out.clear();
    arm(timeout);
    error_code ec = asio::error::would_block;
    asio::async_read_until(m_socket, m_input_buffer, ch,
                           [&ec](const error_code& e, std::size_t) { ec = e; });
    run_until_complete(ec);
    // The buffer reached its size limit without the delimiter. This is not a time-out, so it gets
    // its own text and no time-out log.
    if (ec == asio::error::not_found)
        return Error(Error::ZQ_E_NO_CONN, "Unable to read from socket: no '" + std::string(1, ch) +
                                              "' within " + std::to_string(MAX_INPUT_BYTES) +
                                              " bytes");
    if (ec) {
        log_timeout("Reading from");
        return Error(Error::ZQ_E_NO_CONN, "Unable to read from socket: " + ec.message());
    }
    const auto bytes = m_input_buffer.data();
    // One read can bring in more than the delimiter, so the caller gets everything received so
    // far, and the buffer starts empty for the next reply.
    data_out.assign(asio::buffers_begin(bytes), asio::buffers_end(bytes));
    m_input_buffer.consume(m_input_buffer.size());
    return Error::NoError;
}

}  // namespace Quillora
}  // namespace Tervane
