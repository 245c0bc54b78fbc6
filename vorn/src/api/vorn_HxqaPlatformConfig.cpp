// vorn_HxqaPlatformConfig: the service-platform configuration of a service,
// read from its JSON file, and its comparison with the directory's service
// record. A plain value on the caller's thread; reads only the named file.
#include <fstream>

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

int HxqaPlatformConfig::read_from_file(const std::string& filepath) {
    std::ifstream in(filepath.c_str());
    if (!in) {
        VORN_ERROR("unable to open platform config: " << filepath);
        return 2;
    }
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
