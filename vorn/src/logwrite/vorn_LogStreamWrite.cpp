// Writing the logger's text to its stream and accounting for the lines that
// failing writes lose.
//
// Owns: nothing beyond the calls; the loss account lives with the logger's
// output state. Threads: any thread that writes the log, always holding
// vorn_logger_lock. Must not: log through the logger (a failing stream would
// report into itself); the one notice goes straight to standard error.
#include "vorn/logwrite/internal/vorn_LogStreamWrite.h"

#include <unistd.h>

#include <cerrno>
#include <limits>

namespace vorn {
namespace Detail {

// The text goes to the descriptor rather than through stdio so that the bytes
// that landed are known exactly: stdio reports a buffered failure only at the
// flush and then discards the buffer.
size_t log_stream_write(FILE* f, const char* data, size_t len) {
    fflush(f);  // the direct writers flush their own lines: normally nothing is held
    clearerr(f);
    const int fd = fileno(f);
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) errno = EIO;
            break;
        }
    }
    return done;
}

void LogWriteLoss::lost(size_t lines, int err, const char* time_text) {
    const size_t max = std::numeric_limits<size_t>::max();
    m_count = lines < max - m_count ? m_count + lines : max;
    if (m_failing) return;
    m_failing = true;
    fprintf(stderr, "ERROR[%s] %s:%i Unable to write log, dropping messages e:%i\n", time_text,
            __FILE__, __LINE__, err);
    fflush(stderr);
}

}  // namespace Detail
}  // namespace vorn
