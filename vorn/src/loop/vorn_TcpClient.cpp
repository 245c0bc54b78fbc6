// vorn_TcpClient: the reconnecting TCP client on the first-generation loop:
// its state, its event count, the automatic reconnection and the hand-over
// to its listener. Runs on the thread that drives it (iter, connect,
// disconnect); takes no lock of its own. Must not: call the listener for a
// close it was asked for, or keep received bytes.
#include "vorn/loop/vorn_TcpClient.h"

#include <chrono>

#include "vorn/log/vorn_Logger.h"

namespace vorn {

TcpClient::TcpClient(Selector* selector)
    : TcpClientConnection(selector),
      m_num_work_steps(0),
      m_listener(nullptr),
      m_ip(0xFFFFFFFFu),
      m_port(0),
      m_state(TCP_CLIENT_STATE_READY),
      m_reconnect_start_time(now_ms()),
      m_selector(selector),
      m_reconnect_delay_ms(DEFAULT_RECONNECT_DELAY_MS) {}

TcpClient::~TcpClient() {
    // The base's destructor would close too, but by then on_close is no
    // longer this class's: close here so that nothing reaches the listener.
    m_state = TCP_CLIENT_STATE_READY;
    close(false, 0);
}

int64_t TcpClient::now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

rt_errno TcpClient::connect(int ip, int port, TcpClientListener* listener) {
    m_state = TCP_CLIENT_STATE_CONNECTING;
    m_listener = listener;
    m_ip = static_cast<uint32_t>(ip);
    m_port = static_cast<uint16_t>(port);
    return TcpClientConnection::connect(m_ip, m_port) != 0 ? RT_E_PROTOCOL : RT_NO_ERROR;
}

void TcpClient::disconnect() {
    m_state = TCP_CLIENT_STATE_READY;
    close();
}

rt_errno TcpClient::send(const char* data, size_t length) {
    return write(data, length) != 0 ? RT_E_PROTOCOL : RT_NO_ERROR;
}

void TcpClient::iter(bool* did_work) {
    const int steps = m_num_work_steps;
    int exit_code = 0;
    m_selector->dispatch(0, &exit_code);
    if (did_work != nullptr) *did_work = m_num_work_steps != steps;
    if (m_state != TCP_CLIENT_STATE_DISCONNECTED) return;
    // A delay of whole seconds (the default 10) compares whole seconds of
    // the clock: due when the difference exceeds it; a shorter or finer
    // delay compares milliseconds.
    const int64_t now = now_ms();
    const int64_t unit = m_reconnect_delay_ms > 0 && m_reconnect_delay_ms % 1000 == 0 ? 1000 : 1;
    if (now / unit - m_reconnect_start_time / unit <= m_reconnect_delay_ms / unit) return;
    m_reconnect_start_time = now;
    // A start that fails leaves the state as it is: the next attempt follows
    // one delay later.
    TcpClientConnection::connect(m_ip, m_port);
}

rt_errno TcpClient::get_notify_socket(int* fd) const {
    *fd = static_cast<int>(sock());
    return RT_NO_ERROR;
}

void TcpClient::discard_output() { drop_unsent_output(); }

void TcpClient::on_open() {
    m_state = TCP_CLIENT_STATE_CONNECTED;
    ++m_num_work_steps;
    if (m_listener != nullptr) m_listener->on_connected();
}

void TcpClient::on_close(int error) {
    (void)error;
    ++m_num_work_steps;
    const TcpClientState previous = m_state;
    m_state = TCP_CLIENT_STATE_DISCONNECTED;
    VORN_INFO("connection failed, will try again in " << (m_reconnect_delay_ms + 999) / 1000
                                                      << " seconds");
    if (previous == TCP_CLIENT_STATE_CONNECTED && m_listener != nullptr)
        m_listener->on_disconnected();
}

void TcpClient::on_data(void* data, size_t length, size_t* consumed) {
    ++m_num_work_steps;
    if (m_listener != nullptr) m_listener->on_recv(static_cast<const char*>(data), length);
    *consumed = length;
}

}  // namespace vorn
