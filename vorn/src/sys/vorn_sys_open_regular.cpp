// vorn_sys_open_regular: the open of a name that takes only a regular file
// and never waits. Any thread; no state.
#include "vorn/sys/internal/vorn_sys_open_regular.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorn {

namespace {

int refusal(const struct stat& st) { return S_ISDIR(st.st_mode) ? EISDIR : ENXIO; }

}  // namespace

int sys_open_regular(const char* name, int flags, mode_t mode) {
    struct stat st;
    if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = refusal(st);
        return -1;
    }
    const int fd = open(name, flags | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) return -1;
    int e = 0;
    int fl = 0;
    if (fstat(fd, &st) != 0)
        e = errno;
    else if (!S_ISREG(st.st_mode))
        e = refusal(st);
    else if ((fl = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
        e = errno;
    if (e == 0) return fd;
    close(fd);
    errno = e;
    return -1;
}

}  // namespace vorn
