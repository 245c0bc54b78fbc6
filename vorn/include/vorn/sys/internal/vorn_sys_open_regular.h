// Opening a name the user or another process may have replaced (by a FIFO,
// a directory or a device) for writing, as the library's reopens do (the
// log's name, the statistics file): only a regular file is taken, and the
// open never waits. Any thread; no state.
#pragma once

#include <sys/types.h>

namespace vorn {

// Opens `name` with `flags` (O_WRONLY with O_CREAT, O_TRUNC or O_APPEND as
// the caller needs) when it is a regular file or is created as one. A name
// that already is something else is refused without being opened (errno
// EISDIR for a directory, else ENXIO); one replaced between that check and
// the open is opened with O_NONBLOCK and O_NOCTTY, so the open neither waits
// nor takes a terminal, and refused after it. A busy name (a lease being
// broken) fails with EAGAIN (EWOULDBLOCK). The descriptor returned is
// blocking and close-on-exec only when `flags` ask for it. -1 with errno
// when refused.
int sys_open_regular(const char* name, int flags, mode_t mode);

}  // namespace vorn
