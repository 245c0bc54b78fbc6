// A descriptor table filled up to its limit but for the descriptors a test
// leaves free, so that a call is shown to work with exactly that many (an
// open through a second descriptor needs two). The soft limit is lowered
// for the fill, so that it takes a few hundred descriptors, and restored
// when the object goes. Single-threaded tests only: another thread's open
// would take a free descriptor.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace qv_test {

class DescriptorsLeftFree {
public:
    // Fills the table so that `free` descriptors stay free. ok() is false
    // when the limit could not be lowered or the fill stopped early.
    explicit DescriptorsLeftFree(int free) {
        if (::getrlimit(RLIMIT_NOFILE, &m_old) != 0) return;
        rlimit lowered = m_old;
        lowered.rlim_cur = std::min<rlim_t>(m_old.rlim_cur, 512);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
        m_lowered = true;
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                m_ok = errno == EMFILE;
                break;
            }
            m_held.push_back(fd);
        }
        for (int i = 0; m_ok && i < free; ++i) {
            if (m_held.empty()) {
                m_ok = false;
                break;
            }
            ::close(m_held.back());
            m_held.pop_back();
        }
    }
    ~DescriptorsLeftFree() {
        for (const int fd : m_held) ::close(fd);
        if (m_lowered) ::setrlimit(RLIMIT_NOFILE, &m_old);
    }
    DescriptorsLeftFree(const DescriptorsLeftFree&) = delete;
    DescriptorsLeftFree& operator=(const DescriptorsLeftFree&) = delete;

    bool ok() const { return m_ok; }

private:
    rlimit m_old{};
    bool m_lowered = false;
    bool m_ok = false;
    std::vector<int> m_held;
};

}  // namespace qv_test
