// vorn_TcpClient: a first-generation client connection that keeps a state,
// counts the events it handled (so a caller learns whether a loop pass did
// work), reconnects by itself after a loss or a failed attempt at most once
// per reconnect delay, and hands connection events and received bytes to one
// listener.
//
// Threads: every operation and notification runs on the thread that calls
// iter, connect or disconnect (notifications from inside the selector pass
// or from inside disconnect). The client takes no lock of its own; the
// selector's locking mode decides whether the selector may be called from
// other threads. Must not: be called from two threads at once, or be
// destroyed inside one of its listener's notifications.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorn/gen1/vorn_TcpClientConnection.h"
#include "vorn/rt/vorn_RtErrno.h"

namespace vorn {

enum TcpClientState : uint32_t {
    TCP_CLIENT_STATE_READY = 0,         // not yet connected, or closed on request
    TCP_CLIENT_STATE_DISCONNECTED = 1,  // lost or failed; reconnects by itself
    TCP_CLIENT_STATE_CONNECTED = 2,     // open
    TCP_CLIENT_STATE_CONNECTING = 3,    // an attempt was requested and is under way
};

// The one receiver of a client's events.
class TcpClientListener {
public:
    virtual ~TcpClientListener() {}
    // The connection has opened.
    virtual void on_connected() = 0;
    // An open connection has closed (not after a close on request).
    virtual void on_disconnected() = 0;
    // Bytes have arrived; all of them are taken.
    virtual void on_recv(const char* data, size_t length) = 0;
};

class TcpClient : public TcpClientConnection {
public:
    // Wait between automatic attempts; the next attempt starts in the first
    // iter whose time lies more than the delay after the last one, counted in
    // whole seconds of the monotonic clock for a delay of whole seconds (so
    // 10 s: at least 11 whole seconds on), in milliseconds otherwise.
    static constexpr int DEFAULT_RECONNECT_DELAY_MS = 10000;

    // An unconnected client on `selector` (not null, not owned).
    TcpClient(Selector* selector);
    ~TcpClient() override;

    // State CONNECTING, the listener and address stored, a non-blocking
    // connect started (IPv4 address and port in host byte order).
    // RT_E_PROTOCOL when it cannot start (a connection exists, or the socket
    // cannot be made); the outcome arrives later through the listener.
    rt_errno connect(int ip, int port, TcpClientListener* listener);
    // State READY, then a close with flush; the listener hears nothing. An
    // open or opening connection then ends DISCONNECTED through the close.
    void disconnect();
    // Hands the bytes to the connection's output; RT_E_PROTOCOL without a
    // connection.
    rt_errno send(const char* data, size_t length);
    // One loop pass without waiting; *did_work (may be null) whether an open,
    // close or data event was handled; then an automatic attempt when due.
    void iter(bool* did_work);
    bool is_connected() const { return m_state == TCP_CLIENT_STATE_CONNECTED; }
    TcpClientState state() const { return m_state; }
    // The connection's descriptor, or -1 when there is none.
    rt_errno get_notify_socket(int* fd) const;
    // Drops output accepted for sending and not yet sent (the owner's bytes
    // for a connection that is gone must not start the next one).
    void discard_output();

    void set_reconnect_delay_ms(int ms) { m_reconnect_delay_ms = ms; }
    int reconnect_delay_ms() const { return m_reconnect_delay_ms; }

protected:
    void on_open() override;
    void on_close(int error) override;
    void on_data(void* data, size_t length, size_t* consumed) override;

private:
    // Milliseconds on the monotonic clock.
    static int64_t now_ms();

    int m_num_work_steps;
    TcpClientListener* m_listener;  // not owned
    uint32_t m_ip;                  // host byte order
    uint16_t m_port;
    TcpClientState m_state;
    int64_t m_reconnect_start_time;  // ms, the last automatic attempt (or construction)
    Selector* m_selector;            // not owned
    int m_reconnect_delay_ms;
};

}  // namespace vorn
