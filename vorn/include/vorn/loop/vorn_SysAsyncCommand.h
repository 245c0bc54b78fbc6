// vorn_SysAsyncCommand: runs an external program as a child process and
// talks to it through a vorn::Selector2 without blocking. The child's
// standard input, output and error are one end of a loopback TCP connection;
// the command keeps the other end, hands everything the child prints to
// on_data and queues what it writes to the child until the connection takes
// it. When the child's output ends (or reading fails) the command stops
// watching its end, reaps the child without blocking (retrying on a short
// timer until the child has exited) and makes one last on_data call that
// carries the child's completion.
//
// Owns: its end of the connection, the output not yet consumed and the
// bytes queued for the child. Threads: the selector's owner thread runs
// every operation and callback. Must not: outlive its selector.
#pragma once

#include <string>
#include <vector>

#include "vorn/loop/vorn_Selector2.h"
#include "vorn/sys/vorn_sys_socket.h"
#include "vorn/sys/vorn_sys_time.h"
#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {

// A connected loopback TCP pair, both ends non-blocking: 0 or the error.
int setup_pipe(sys_socket_t* sock1, sys_socket_t* sock2);

class SysAsyncCommand {
public:
    // How the child ended.
    struct CompletionInfo {
        CompletionInfo(int c, bool b, int e) : m_crash(c), m_core(b), m_status(e) {}
        // The signal that ended the child, 0 when it exited.
        int crashed() const { return m_crash; }
        bool core_dumped() const { return m_core; }
        // The exit status, -1 when it did not exit normally or was not reaped.
        int exit_code() const { return m_status; }

        int m_crash;
        bool m_core;
        int m_status;
    };

    // Runs on `selector`, or on the default Selector2 when it is null.
    SysAsyncCommand(Selector2* selector);
    virtual ~SysAsyncCommand();
    SysAsyncCommand(const SysAsyncCommand&) = delete;
    SysAsyncCommand& operator=(const SysAsyncCommand&) = delete;

    // Starts `command` (a path) with `args` (without the program name): 0,
    // the error of making the connection or of watching it, or the system
    // error number of a failed process creation (-1 when none is set). A
    // program that cannot be executed fails in the child after 0 was
    // returned. `read` has no effect.
    virtual int start(const std::string& command, const std::vector<std::string>& args, bool read);

    // Sends bytes to the child without blocking; what does not fit is queued
    // and sent when the connection is writable. 0, or the write's error
    // (11 when bytes were queued, 9 before start).
    int write(const void* buff, size_t size);

    // All unconsumed output (not NUL-terminated); store how many bytes were
    // consumed in *bytes_read. `complete` is null until the last call, which
    // follows the end of the child's output. The default consumes nothing
    // and logs the output buffer (INFO) on the last call.
    virtual void on_data(const void* data, size_t size, size_t* bytes_read,
                         const CompletionInfo* complete);

    size_t queued() const { return m_to_child.size(); }
    bool watching() const { return m_socket.is_read_set(); }

protected:
    // The connection can take bytes again: sends what is queued.
    virtual void write_ready(sys_time_t time, void* closure);

private:
    void on_read(sys_time_t ctime, void* closure);
    // The output has ended: stop watching, then complete once reaped.
    void finish();
    // Reaps the child without blocking; true when it is done (or there is no
    // child to wait for), with its completion in *info.
    bool reap(CompletionInfo* info);
    void retry_reap(sys_time_t now, int msecs, void* closure);
    void complete(const CompletionInfo& info);
    void deliver(const CompletionInfo* info);

    int m_c_pid;
    DynBuffer m_from_child;
    Selector2::Socket<SysAsyncCommand> m_socket;
    std::string m_path;
    DynBuffer m_to_child;
    Selector2::Timer<SysAsyncCommand> m_timer;
};

}  // namespace vorn
