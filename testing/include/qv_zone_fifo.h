// Time-zone tests around a fork: a zone file that is a FIFO, so the C
// library's first read of its zone (on its own time-zone lock) blocks until
// the test lets it go, and the exit codes such a test's fresh process
// returns. The C library reads its zone once per process: a test using this
// runs in a fresh one (a thread-safe death test).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "qv_hang_guard.h"

namespace qv_test {

// The fresh process's exit codes.
enum ZoneForkResult {
    ZONE_CHILD_ENDED = 0,
    ZONE_SET_UP_FAILED = 2,
    ZONE_CHILD_HUNG = 3,
    ZONE_CHILD_FAILED = 4
};

class ZoneFifo {
public:
    ZoneFifo() = default;
    ZoneFifo(const ZoneFifo&) = delete;
    ZoneFifo& operator=(const ZoneFifo&) = delete;
    ~ZoneFifo() {
        if (m_writer >= 0) ::close(m_writer);
        if (!m_path.empty()) ::unlink(m_path.c_str());
        if (m_made) ::rmdir(m_dir);
    }
    // Makes the FIFO and names it in TZ; false when that fails.
    bool make() {
        if (::mkdtemp(m_dir) == nullptr) return false;
        m_made = true;
        m_path = std::string(m_dir) + "/zone";
        if (::mkfifo(m_path.c_str(), 0600) != 0) return false;
        return ::setenv("TZ", (":" + m_path).c_str(), 1) == 0;
    }
    // Waits (up to 5 s) until a reader is in the zone file's open, then holds
    // it open for writing without writing, so that reader stays in its read.
    bool hold_reader() {
        for (int i = 0; i < 5000 && m_writer < 0; ++i) {
            m_writer = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (m_writer < 0) ::usleep(1000);
        }
        return m_writer >= 0;
    }
    // Makes the FIFO, starts `*reader` running `convert` (the process's
    // first local conversion) and holds it in its zone file's read; false,
    // with no thread left running, when that fails.
    template <class Convert>
    bool hold_a_first_conversion(std::thread* reader, Convert convert) {
        if (!make()) return false;
        *reader = std::thread(convert);
        if (hold_reader()) return true;
        release();
        reader->join();
        return false;
    }
    // Lets the held reader read `zone` (a zone file's bytes, at most a pipe's
    // atomic write) and the file's end; false when the write failed.
    bool release_with(const std::string& zone) {
        const bool written = m_writer >= 0 && ::write(m_writer, zone.data(), zone.size()) ==
                                                  static_cast<ssize_t>(zone.size());
        release();
        return written;
    }
    // An empty zone file: the reader ends on UTC. Never blocks: a reader
    // waiting in its open is let through (a FIFO opened for reading and
    // writing does not wait for a partner), and one that comes later finds
    // no file (UTC too).
    void release() {
        if (m_writer >= 0) {
            ::close(m_writer);
        } else if (!m_path.empty() && !m_released) {
            const int fd = ::open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ::unlink(m_path.c_str());
            if (fd >= 0) ::close(fd);
        }
        m_writer = -1;
        m_released = true;
    }

private:
    char m_dir[20] = "/tmp/qv_tz_XXXXXX";
    std::string m_path;
    int m_writer = -1;
    bool m_released = false;
    bool m_made = false;
};

// A zone file of one fixed offset, 5:30 east of UTC, named "XST" (a version 1
// file: header, one local time type, its name).
inline std::string zone_file_at_plus_5_30() {
    std::string z("TZif", 4);
    z.append(16, '\0');                                                     // version 1, reserved
    const unsigned char counts[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // UT, standard, leap
                                      0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4};  // times, types, chars
    z.append(reinterpret_cast<const char*>(counts), sizeof counts);
    const unsigned char type[6] = {0, 0, 0x4d, 0x58, 0, 0};  // +19800 s, standard, name at 0
    z.append(reinterpret_cast<const char*>(type), sizeof type);
    z.append("XST", 4);
    return z;
}

// Waits up to 5 s for a child that exits 0 when it did well.
inline ZoneForkResult zone_child_result(pid_t pid) {
    int status = 0;
    if (!wait_child(pid, 5000, &status)) return ZONE_CHILD_HUNG;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ZONE_CHILD_ENDED : ZONE_CHILD_FAILED;
}

}  // namespace qv_test
