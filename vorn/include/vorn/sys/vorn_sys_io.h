// vorn_sys_io: single and complete reads and writes, readiness waits on one or
// many descriptors, closing, and operating-system pipes. Any thread; no state
// kept. A complete form assumes it is the only reader (writer) of its
// descriptor until it returns. Results follow vorn_sys_errno.h: 32 for a
// zero-byte transfer of a non-empty request, 110 when an inactivity limit
// passes; interruptions never surface from the complete forms.
#pragma once

#include "vorn/sys/vorn_sys_socket.h"

namespace vorn {

int sys_read(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read);
int sys_write(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written);
// send() without the broken-pipe signal.
int sys_write_socket(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written);

// Move exactly nbytes, blocking; the count tells how many moved.
int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read);
int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written);
// sys_write_complete with send(): a vanished peer gives 32, never the
// broken-pipe signal. On a non-blocking socket it stops at EWOULDBLOCK.
int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written);
// The same, waiting at most max_inactivity_ms for readiness before each chunk.
int sys_read_complete(sys_socket_t sock, void* bytes, int nbytes, int* bytes_read,
                      int max_inactivity_ms);
int sys_write_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                       int max_inactivity_ms);
int sys_write_socket_complete(sys_socket_t sock, const void* bytes, int nbytes, int* bytes_written,
                              int max_inactivity_ms);

// Waits (0: no wait, negative: no limit). POLLERR in the result adds the
// events of interest.
int sys_poll1(sys_socket_t sock1, int events_of_interest, int* events_ready,
              int max_wait_time_in_ms);
// The same, resumed after interruptions with the remaining time.
int sys_poll1_complete(sys_socket_t sock, int events_of_interest, int* events_ready,
                       int max_wait_time_in_ms);
int sys_poll(sys_poll_sock_t* socks, int n_socks, int* n_socks_ready, int max_wait_time_in_ms);

// Closes any descriptor; -1 gives 0 without a system call.
int sys_close_socket(sys_socket_t sock);

// `selectable` has no effect.
int sys_pipe_open(sys_socket_t* r, sys_socket_t* w, bool selectable, bool should_block);
// 0, or (read-end result << 16) | write-end result.
int sys_pipe_close(sys_socket_t read_desc, sys_socket_t write_desc, bool selectable);

}  // namespace vorn
