// vorn_HxqaPlatformConfig: the service-platform configuration of a service,
// read from its JSON file, and its comparison with the directory's service
// record. A plain value on the caller's thread; reads only the named file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>
#include <istream>

#include "OpenBlockingIfRegular.h"
#include "vorn/api/internal/vorn_DirectoryDigest.h"
#include "vorn/api/vorn_Directory.h"
#include "vorn/log/vorn_Logger.h"

namespace vorn {

HxqaPlatformConfig::Owners::Owners() {
    bind("admin_email", admin_email);
    bind("notify_email", notify_email);
}

HxqaPlatformConfig::Dependencies::Dependencies() {
    bind("front-end-services", front_end);
    bind("back-end-services", back_end);
}

HxqaPlatformConfig::HxqaPlatformConfig()
    : m_deployer(HxqaService::DEPLOYER_MANUAL), m_cluster_affinity(HxqaService::AFFINITY_NONE) {
    bind("name", m_name);
    bind("type", m_type);
    bind("pool", m_pool);
    bind("source", m_source_location);
    bind("environments", m_environments);
    bind("deployer", m_deployer);
    bind("cluster-affinity", m_cluster_affinity);
    bind("owners", m_owners);
    bind("dependencies", m_dependencies);
}

namespace {

// The file read only for its text: opened without waiting for a FIFO's
// writer (one without a writer then reads as empty), then read blocking. A
// directory has no text. A regular file another process holds a lease on is
// opened once the lease is given up or broken. -1 when it cannot be opened.
int open_config(const std::string& filepath) {
    const int fd = detail::open_blocking_if_regular(filepath.c_str(),
                                                    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode) || flags == -1 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int HxqaPlatformConfig::read_from_file(const std::string& filepath) {
    const int fd = open_config(filepath);
    // The buffer owns the descriptor once it is open on it; it opens on no
    // descriptor (-1) and may fail to on one (memory).
    __gnu_cxx::stdio_filebuf<char> buf(fd, std::ios::in);
    if (!buf.is_open()) {
        if (fd >= 0) ::close(fd);
        VORN_ERROR("unable to open platform config: " << filepath);
        return 2;
    }
    std::istream in(&buf);
    HxqaPlatformConfig fresh;
    JsonStreamReader reader(in);
    reader >> fresh;
    if (reader.error()) {
        VORN_ERROR(filepath << " - " << reader.error_description());
        return -1;
    }
    swap(fresh);
    return 0;
}

void HxqaPlatformConfig::swap(HxqaPlatformConfig& other) {
    m_name.swap(other.m_name);
    m_type.swap(other.m_type);
    m_pool.swap(other.m_pool);
    m_source_location.swap(other.m_source_location);
    m_environments.swap(other.m_environments);
    m_dependencies.front_end.swap(other.m_dependencies.front_end);
    m_dependencies.back_end.swap(other.m_dependencies.back_end);
    std::swap(m_deployer, other.m_deployer);
    std::swap(m_cluster_affinity, other.m_cluster_affinity);
    m_owners.admin_email.swap(other.m_owners.admin_email);
    m_owners.notify_email.swap(other.m_owners.notify_email);
    m_owners.page.swap(other.m_owners.page);
}

bool HxqaPlatformConfig::operator==(const HxqaService& other) const {
    return m_pool == other.pool() && m_owners.admin_email == other.owner() &&
           m_owners.notify_email == other.notify() &&
           m_source_location == other.source_location() && m_deployer == other.deployer() &&
           m_cluster_affinity == other.cluster_affinity() && m_environments == other.environments();
}

}  // namespace vorn
