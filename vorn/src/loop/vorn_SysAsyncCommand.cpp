// vorn_SysAsyncCommand: the asynchronous child command. Touches its end of
// the connection, its two buffers, its selector's registrations and timer
// (under the selector's lock, through the adapters) and its own child
// process (created with sys_create_process, reaped with waitpid WNOHANG).
#include "vorn/loop/vorn_SysAsyncCommand.h"

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>

#include "vorn/log/vorn_Logger.h"
#include "vorn/proc/vorn_Process.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_tcp.h"
#include "vorn/text/internal/vorn_DynBufferDump.h"

namespace vorn {

namespace {

const size_t COMMAND_BUFFER_CAPACITY = 512;
const size_t READ_CHUNK = 512;
// How often an exited child whose output ended is looked for.
const int REAP_RETRY_MS = 10;

// The command whose on_data runs on this thread, and whether that call
// destroyed it (on_data may delete its own command, also the final call).
thread_local SysAsyncCommand* t_delivering = nullptr;
thread_local bool t_delivered_to_deleted = false;

int command_io_count(size_t n) {
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

int errno_or_minus_one() { return errno != 0 ? errno : -1; }

// Writes until everything is out or a write fails (11 when the connection
// is full), repeating interrupted writes. Sends without the broken-pipe
// signal: a child that has gone is an error result, not the end of this
// process.
int send_all(sys_socket_t sock, const void* bytes, size_t size, size_t* written) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    size_t done = 0;
    int rc = 0;
    while (done < size) {
        int moved = 0;
        rc = sys_write_socket(sock, p + done, command_io_count(size - done), &moved);
        if (rc == SYS_ERROR_EINTR) continue;
        if (rc != 0) break;
        done += static_cast<size_t>(moved);
    }
    *written = done;
    return rc;
}

}  // namespace

int setup_pipe(sys_socket_t* sock1, sys_socket_t* sock2) {
    return sys_tcp_pipe_open(sock1, sock2, false);
}

SysAsyncCommand::SysAsyncCommand(Selector2* selector)
    : m_c_pid(0),
      m_from_child(COMMAND_BUFFER_CAPACITY),
      m_socket(this, SYS_INVALID_SOCKET, selector),
      m_to_child(COMMAND_BUFFER_CAPACITY),
      m_timer(this, selector) {}

SysAsyncCommand::~SysAsyncCommand() {
    if (t_delivering == this) t_delivered_to_deleted = true;
    m_timer.clear(nullptr);
    m_socket.close();
}

int SysAsyncCommand::start(const std::string& command, const std::vector<std::string>& args,
                           bool read) {
    (void)read;
    sys_socket_t parent_end = SYS_INVALID_SOCKET;
    sys_socket_t child_end = SYS_INVALID_SOCKET;
    // The command's own pair, close-on-exec: no other program holds an end.
    const int err = sys_tcp_pipe_open(&parent_end, &child_end, false, SYS_CLOSE_ON_EXEC);
    if (err != 0) return err;

    m_timer.clear(nullptr);
    m_socket.attach(parent_end);
    const int rc = m_socket.set_read(&SysAsyncCommand::on_read, this);
    if (rc != 0) {
        VORN_ERROR("Cannot watch the child command's output, err = " << rc);
        m_socket.close();
        sys_close_socket(child_end);
        return rc;
    }

    // The child gets ordinary blocking standard streams: programs take a
    // read that would block for a failure and end.
    const int berr = sys_so_set_blocking(child_end, true);
    if (berr != 0) VORN_WARN("sys_so_set_blocking() err = " << berr << " socket = " << child_end);
    // The pair is close-on-exec. The child gets its end by duplication, which
    // the child skips when the end already is the standard descriptor (the
    // application closed it): that one must survive the exec.
    if (child_end <= 2) {
        const int cerr = sys_so_set_close_on_exec(child_end, false);
        if (cerr != 0) VORN_WARN("sys_so_set_close_on_exec() err = " << cerr);
    }
    CreateProcessOptions options;
    options.path(command).args(args).fd_dup(0, child_end).fd_dup(1, child_end).fd_dup(2, child_end);
    errno = 0;
    int pid = 0;
    const int created = sys_create_process(options, &pid);
    const int create_errno = errno_or_minus_one();
    sys_close_socket(child_end);
    if (created != 0) {
        // No child will ever write or end: nothing to watch.
        m_socket.close();
        m_c_pid = 0;
        return create_errno;
    }
    m_c_pid = pid;
    return 0;
}

void SysAsyncCommand::on_data(const void* data, size_t size, size_t* bytes_read,
                              const CompletionInfo* complete) {
    (void)data;
    (void)size;
    *bytes_read = 0;
    if (complete != nullptr) VORN_INFO(detail::dyn_buffer_dump(m_from_child));
}

void SysAsyncCommand::deliver(const CompletionInfo* info) {
    SysAsyncCommand* const outer = t_delivering;
    const bool outer_deleted = t_delivered_to_deleted;
    t_delivering = this;
    t_delivered_to_deleted = false;
    size_t consumed = 0;
    on_data(m_from_child.data(), m_from_child.size(), &consumed, info);
    const bool deleted = t_delivered_to_deleted;
    t_delivering = outer;
    t_delivered_to_deleted = outer_deleted;
    if (deleted) return;  // nothing of this object may be touched
    m_from_child.erase(consumed);
}

void SysAsyncCommand::on_read(sys_time_t ctime, void* closure) {
    (void)ctime;
    (void)closure;
    unsigned char* const dest = m_from_child.reserve_write(READ_CHUNK);
    int got = 0;
    const int err = sys_read(m_socket, dest, command_io_count(READ_CHUNK), &got);
    if (err != 0) VORN_ERROR("sys_read: " << err);
    m_from_child.commit_write(static_cast<size_t>(got));
    if (err == 0 || err == SYS_ERROR_EINTR || err == SYS_ERROR_EWOULDBLOCK) {
        deliver(nullptr);
        return;
    }
    finish();
}

void SysAsyncCommand::finish() {
    // The child's output has ended or cannot be read any more.
    m_socket.close();
    CompletionInfo info(0, false, -1);
    if (reap(&info)) {
        complete(info);
        return;
    }
    // The output can end a moment before the child is done.
    const int rc = m_timer.set(REAP_RETRY_MS, &SysAsyncCommand::retry_reap, nullptr);
    if (rc != 0) {
        VORN_ERROR("Cannot wait for the child command " << m_c_pid << ", err = " << rc);
        complete(info);
    }
}

bool SysAsyncCommand::reap(CompletionInfo* info) {
    if (m_c_pid <= 0) return true;
    int status = 0;
    const pid_t r = ::waitpid(m_c_pid, &status, WNOHANG);
    if (r == 0) return false;
    if (r < 0) {
        const int err = errno_or_minus_one();
        // ECHILD: the application reaps its children (SIGCHLD ignored, or
        // its own waits); the completion goes out without a status.
        if (err == ECHILD)
            VORN_LOG(VORN_LOG_DEBUG, "waitpid(" << m_c_pid << ") err = " << err);
        else
            VORN_ERROR("waitpid(" << m_c_pid << ") err = " << err);
    } else if (WIFEXITED(status)) {
        *info = CompletionInfo(0, false, WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        *info = CompletionInfo(WTERMSIG(status), WCOREDUMP(status) != 0, -1);
    }
    m_c_pid = 0;
    return true;
}

void SysAsyncCommand::retry_reap(sys_time_t now, int msecs, void* closure) {
    (void)now;
    (void)msecs;
    (void)closure;
    CompletionInfo info(0, false, -1);
    if (!reap(&info)) return;
    m_timer.clear(nullptr);
    complete(info);
}

void SysAsyncCommand::complete(const CompletionInfo& info) { deliver(&info); }

int SysAsyncCommand::write(const void* buff, size_t size) {
    int result = 0;
    if (m_to_child.size() == 0) {
        size_t written = 0;
        result = send_all(m_socket, buff, size, &written);
        const size_t left = size - written;
        if (left == 0) return result;
        m_to_child.append(static_cast<const unsigned char*>(buff) + written, left);
    } else {
        m_to_child.append(buff, size);
        size_t written = 0;
        result = send_all(m_socket, m_to_child.data(), m_to_child.size(), &written);
        m_to_child.erase(written);
        if (m_to_child.size() == 0) {
            m_socket.clear_write(nullptr);
            return result;
        }
    }
    if (m_socket.valid()) {
        // A wait that cannot be registered is dropped: the bytes stay queued
        // for the next write.
        const int rc = m_socket.set_write(&SysAsyncCommand::write_ready, this);
        if (rc != 0)
            VORN_LOG(VORN_LOG_DEBUG, "Cannot wait to write to the child command, err = " << rc);
    }
    return result;
}

void SysAsyncCommand::write_ready(sys_time_t time, void* closure) {
    (void)time;
    (void)closure;
    write(nullptr, 0);
}

}  // namespace vorn
