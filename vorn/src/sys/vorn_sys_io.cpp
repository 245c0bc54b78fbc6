// vorn_sys_io: descriptor reads and writes (single and complete), readiness
// waits, closing and pipes. Any thread; keeps no state, allocates nothing and
// never copies the caller's data. Logs only the clock-step warning.
#include "vorn/sys/vorn_sys_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_tcp.h"
#include "vorn/sys/vorn_sys_time.h"

namespace vorn {

namespace {

// The layer's rule for one transfer call's outcome `n`.
int single_result(ssize_t n, int nbytes, int* count) {
    if (n > 0) {
        *count = static_cast<int>(n);
        return 0;
    }
    if (n == 0) {
        *count = 0;
        // Zero bytes for a non-empty request means the other side is finished and becomes an
        // error, while an empty request that moves nothing is a success. The complete transfers
        // depend on this to end at end of stream.
        return nbytes != 0 ? SYS_ERROR_ECLOSED : 0;
    }
    int err = sys_get_socket_errno(-1);
    *count = 0;
    return err;
}

// One signature for reads and writes lets both transfer loops serve all three calls; hence the
// non-const buffer even for writes.
typedef int (*transfer_fn)(sys_socket_t, void*, int, int*);

int do_read(sys_socket_t s, void* b, int n, int* c) { return sys_read(s, b, n, c); }
int do_write(sys_socket_t s, void* b, int n, int* c) { return sys_write(s, b, n, c); }
int do_send(sys_socket_t s, void* b, int n, int* c) { return sys_write_socket(s, b, n, c); }

// Blocking complete transfer: one call per chunk, interruptions repeated.
int transfer_blocking(transfer_fn fn, sys_socket_t sock, unsigned char* bytes, int nbytes,
                      int* count) {
    int done = 0;
    while (done < nbytes) {
        errno = 0;
        int moved = 0;
        int rc = fn(sock, bytes + done, nbytes - done, &moved);
        if (rc == 0) {
            // `moved` is at least 1 here, because single_result turns a zero-byte move into an
            // error, so the loop advances. A 10-byte request may finish as 4 and then 6.
            done += moved;
            continue;
        }
        // An interrupted call moved nothing, so the same remainder is asked for again. Any other
        // error, including "would block" on a non-blocking descriptor, ends the transfer with the
        // partial count.
        if (rc == SYS_ERROR_EINTR) {
            errno = 0;
            continue;
        }
        *count = done;
        return rc;  // 32 for a zero-byte move, else the error
    }
    *count = nbytes;
    return 0;
}

// Complete transfer that waits for readiness before each chunk.
int transfer_limited(transfer_fn fn, short event, sys_socket_t sock, unsigned char* bytes,
                     int nbytes, int* count, int max_inactivity_ms) {
    // Answered before polling, since an empty transfer should not wait for readiness.
    if (nbytes <= 0) {
        *count = 0;
        return 0;
    }
    int done = 0;
    int rc = 0;
    for (;;) {
        int ready = 0;
        // Each round gets the full limit again, so it bounds inactivity, not the total: three
        // chunks with a limit of 1000 ms may take nearly 3000 ms.
        rc = sys_poll1_complete(sock, event, &ready, max_inactivity_ms);
        if (rc != 0) break;
        // A hang-up or error comes without the event on pipes: let the transfer
        // report the real outcome (32 for a closed peer) instead of a time-out.
        if ((ready & (event | POLLHUP | POLLERR)) == 0) {
            rc = SYS_ERROR_ETIMEDOUT;
            break;
        }
        int moved = 0;
        rc = fn(sock, bytes + done, nbytes - done, &moved);
        if (rc == 0) {
            done += moved;
            if (done >= nbytes) break;
            continue;
        }
        // Readiness is only a hint, and the transfer may still find nothing to do. Going back to
        // the wait avoids a busy loop.
        if (rc == SYS_ERROR_EINTR || rc == SYS_ERROR_EWOULDBLOCK) continue;
        break;
    }
    *count = done;
    return rc;
}

// Drops const only to fit transfer_fn; the write wrappers pass the bytes on as const again.
unsigned char* mutable_bytes(const void* p) {
    return static_cast<unsigned char*>(const_cast<void*>(p));
}

}  // namespace

int sys_read(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read) {
    return single_result(::read(sock, bytes, static_cast<size_t>(nbytes)), nbytes, bytes_read);
}

int sys_write(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
    return single_result(::write(sock, bytes, static_cast<size_t>(nbytes)), nbytes, bytes_written);
}

// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. sys_write
// has no such flag, and send works on sockets only.
int sys_write_socket(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
    return single_result(::send(sock, bytes, static_cast<size_t>(nbytes), MSG_NOSIGNAL), nbytes,
                         bytes_written);
}

int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read) {
    return transfer_blocking(do_read, sock, static_cast<unsigned char*>(bytes), nbytes, bytes_read);
}

int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written) {
    return transfer_blocking(do_write, sock, mutable_bytes(bytes), nbytes, bytes_written);
}

int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes,
                              int* bytes_written) {
    return transfer_blocking(do_send, sock, mutable_bytes(bytes), nbytes, bytes_written);
}

// Unlike the overload without a limit, this one polls before every read and can return
// SYS_ERROR_ETIMEDOUT, with the bytes already read in `*bytes_read`.
int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                      int max_inactivity_ms) {
    return transfer_limited(do_read, POLLIN, sock, static_cast<unsigned char*>(bytes), nbytes,
                            bytes_read, max_inactivity_ms);
}

int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                       int max_inactivity_ms) {
    return transfer_limited(do_write, POLLOUT, sock, mutable_bytes(bytes), nbytes, bytes_written,
                            max_inactivity_ms);
}

int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                              int max_inactivity_ms) {
    return transfer_limited(do_send, POLLOUT, sock, mutable_bytes(bytes), nbytes, bytes_written,
                            max_inactivity_ms);
}

// A time-out is not an error: it returns 0 with `*events_ready` 0, so callers must look at both. A
// failed poll also sets the events to 0.
int sys_poll1(sys_socket_t sock1, int events_of_interest, int* events_ready,
              int max_wait_time_in_ms) {
    struct pollfd pfd;
    pfd.fd = sock1;
    pfd.events = static_cast<short>(events_of_interest);
    pfd.revents = 0;
    int n = ::poll(&pfd, 1, max_wait_time_in_ms);
    int err = n < 0 ? sys_get_socket_errno(-1) : 0;
    int ready = n < 0 ? 0 : static_cast<int>(pfd.revents);
    // An error condition makes every event of interest ready, so the caller's
    // next call reports the socket's error.
    if (ready & POLLERR) ready |= events_of_interest;
    *events_ready = ready;
    return err;
}

int sys_poll(sys_poll_sock_t* socks, int n_socks, int* n_socks_ready, int max_wait_time_in_ms) {
    // The cast requires sys_poll_sock_t to match struct pollfd field for field, with events_ready
    // in the place of revents; changing either layout breaks the loop below.
    int n = ::poll(reinterpret_cast<struct pollfd*>(socks), static_cast<nfds_t>(n_socks),
                   max_wait_time_in_ms);
    if (n < 0) {
        int err = sys_get_socket_errno(-1);
        *n_socks_ready = 0;
        return err;
    }
    for (int i = 0; i < n_socks; ++i)
        if (socks[i].events_ready & POLLERR) socks[i].events_ready |= socks[i].events;
    *n_socks_ready = n;
    return 0;
}

// Repeats an interrupted sys_poll1 without extending the caller's limit. A time-out is reported as
// 0 with no events.
int sys_poll1_complete(sys_socket_t sock, int events_of_interest, int* events_ready,
                       int max_wait_time_in_ms) {
    // Zero (no wait) and negative (no limit) have no remaining time to count down, so the same
    // value is simply reused.
    if (max_wait_time_in_ms <= 0) {
        int rc;
        do {
            rc = sys_poll1(sock, events_of_interest, events_ready, max_wait_time_in_ms);
        } while (rc == SYS_ERROR_EINTR);
        return rc;
    }
    sys_time_t sec_before = 0;
    unsigned int usec = 0;
    sys_gettimeofday(&sec_before, &usec);
    int ms_before = static_cast<int>(usec / 1000);
    int remaining = max_wait_time_in_ms;
    while (remaining > 0) {
        int rc = sys_poll1(sock, events_of_interest, events_ready, remaining);
        if (rc != SYS_ERROR_EINTR) return rc;
        sys_time_t sec_now = 0;
        sys_gettimeofday(&sec_now, &usec);
        int ms_now = static_cast<int>(usec / 1000);
        // The millisecond part may be negative on its own and the sum still comes out right: from
        // 10 s 900 ms to 11 s 100 ms is 1000 - 800 = 200.
        int elapsed = static_cast<int>(static_cast<unsigned int>(sec_now - sec_before) * 1000u +
                                       static_cast<unsigned int>(ms_now - ms_before));
        if (elapsed >= 0) {
            remaining -= elapsed;
            // The interrupted poll left `*events_ready` at 0, so this 0 reads as a time-out.
            if (remaining <= 0) return 0;
        } else {
            // A backward step takes nothing off the remaining time, as the true wait is unknown.
            VORN_WARN("time went backwards by " << -static_cast<long long>(elapsed) << " ms");
        }
        // The start moves to now so that each stretch is subtracted once: with 1000 ms,
        // interruptions after 300 and a further 200 leave 700, then 500.
        sec_before = sec_now;
        ms_before = ms_now;
    }
    return 0;
}

int sys_close_socket(sys_socket_t sock) {
    // Closing an unset descriptor succeeds, so cleanup code need not test for it.
    if (sock == SYS_INVALID_SOCKET) return 0;
    if (::close(sock) != 0) return sys_get_socket_errno(-1);
    return 0;
}

int sys_pipe_open(sys_socket_t* r, sys_socket_t* w, bool selectable, bool should_block) {
    // Without an explicit choice, both ends stay open across exec.
    return sys_pipe_open(r, w, selectable, should_block, SYS_INHERITABLE);
}

int sys_pipe_open(sys_socket_t* r, sys_socket_t* w, bool /*selectable*/, bool should_block,
                  SysCloseOnExec cloexec) {
    int fds[2];
    // pipe2 sets close-on-exec as it creates the descriptors, leaving no gap in which another
    // thread's fork and exec could inherit them.
    if (::pipe2(fds, cloexec ? O_CLOEXEC : 0) != 0) return sys_get_socket_errno(-1);
    int rc = sys_so_set_blocking(fds[0], should_block);
    if (rc == 0) rc = sys_so_set_blocking(fds[1], should_block);
    // `*r` and `*w` are written only once both ends are set up; on failure both are closed here,
    // so the caller owns nothing.
    if (rc != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return rc;
    }
    *r = fds[0];
    *w = fds[1];
    return 0;
}

int sys_pipe_close(sys_socket_t read_desc, sys_socket_t write_desc, bool /*selectable*/) {
    // Both ends are closed even if the first close fails.
    int r1 = sys_close_socket(read_desc);
    int r2 = sys_close_socket(write_desc);
    if (r1 == 0 && r2 == 0) return 0;
    // Packs both errors into one value, the read end's in the upper 16 bits: 9 and 5 give 0x90005.
    return static_cast<int>(static_cast<unsigned int>(r1) << 16) | r2;
}

}  // namespace vorn
