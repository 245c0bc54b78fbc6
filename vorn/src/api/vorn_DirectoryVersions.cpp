// vorn_DirectoryVersions: the directory's version sets (with their digest
// ids), labels and machines as local records. Plain values: no locks and no
// shared state; a record belongs to one thread at a time. Contacts nothing:
// their directory requests live in vorn_DirectoryLabelClient.cpp.
#include <algorithm>
#include <ctime>

#include "vorn/api/internal/vorn_DirectoryDigest.h"
#include "vorn/api/vorn_Directory.h"

namespace vorn {

// ---- version set ----------------------------------------------------------------

HxqaVersionInfo::HxqaVersionInfo() { bind("deployment-id", deployment_id); }

// Only the applications are bound; the id travels in the request path, not in the JSON.
HxqaVersionSet::HxqaVersionSet(const std::string& id) : m_id(id) { bind("apps", m_service_map); }

// Works out a missing id from the content: an entry web with deployment d1 adds webd1 to the
// digest's input. The result is stored in m_id and returned until a change empties it; a given id
// is returned as it is.
const std::string& HxqaVersionSet::id() const {
    if (m_id.empty()) {
        std::string input;
        for (const auto& entry : m_service_map) input += entry.first + entry.second.deployment_id;
        m_id = directory_md5_hex(input);
    }
    return m_id;
}

void HxqaVersionSet::set_deployment(const std::string& service_arg,
                                    const std::string& deploy_id_arg) {
    // Either argument may be our own id, which the first change empties.
    const std::string service(service_arg);
    const std::string deploy_id(deploy_id_arg);
    // The old id, given or derived, no longer names the changed content; the next id() derives a
    // new one.
    m_id.clear();
    m_service_map[service].deployment_id = deploy_id;
}

void HxqaVersionSet::append(const HxqaVersionSet& vs) {
    m_id.clear();
    for (const auto& entry : vs.m_service_map)
        m_service_map[entry.first].deployment_id = entry.second.deployment_id;
}

// The pointer leads into the map, so it is valid only while the entry exists; null means that the
// service is not listed.
const std::string* HxqaVersionSet::get_deployment(const std::string& serv) const {
    auto it = m_service_map.find(serv);
    return it == m_service_map.end() ? nullptr : &it->second.deployment_id;
}

void HxqaVersionSet::services(std::vector<std::string>* dest) const {
    dest->clear();
    for (const auto& entry : m_service_map) dest->push_back(entry.first);
}

// ---- label ----------------------------------------------------------------------

const char* const HxqaLabel::DEFAULT_TYPE = "tervane-server";

HxqaLabel::HxqaLabel(const std::string& label)
    : m_label(label), m_created(static_cast<long>(std::time(nullptr))), m_dirty(false) {
    bind("version-sets", m_version_sets);
    bind("parent", m_parent);
    bind("version-set", m_version_set);
    bind("created", m_created);
}

HxqaLabel& HxqaLabel::parent(const std::string& p) {
    m_parent = p;
    m_dirty = true;
    return *this;
}

void HxqaLabel::add_version_set(const std::string& version_set_id) {
    // A repeated id keeps its place and leaves m_dirty alone: adding a to the list a, b changes
    // nothing, and b stays last.
    if (std::find(m_version_sets.begin(), m_version_sets.end(), version_set_id) !=
        m_version_sets.end())
        return;
    m_version_sets.push_back(version_set_id);
    m_dirty = true;
    if (m_version_sets.size() == 1) m_version_set = version_set_id;
}

void HxqaLabel::remove_version_set(const std::string& version_set_id_arg) {
    // The argument may be one of our own texts, which the removal changes.
    const std::string version_set_id(version_set_id_arg);
    auto it = std::find(m_version_sets.begin(), m_version_sets.end(), version_set_id);
    // Removes every occurrence, going on from the iterator that erase returns. With the list a, a,
    // b and version set a, the first pass makes the new front, again a, the version set; the
    // second leaves b in both.
    while (it != m_version_sets.end()) {
        it = m_version_sets.erase(it);
        m_dirty = true;
        if (m_version_set == version_set_id) {
            m_version_set.clear();
            if (!m_version_sets.empty()) m_version_set = m_version_sets.front();
        }
        it = std::find(it, m_version_sets.end(), version_set_id);
    }
}

// The label's name and creation time stay.
void HxqaLabel::clear() {
    m_version_sets.clear();
    m_version_set.clear();
    m_parent.clear();
    m_dirty = true;
}

void HxqaLabel::normalize() {
    // Empty entries go first, so that the front taken below is a real id. Afterwards the list and
    // the single version set are both filled or both empty; m_dirty is not touched.
    m_version_sets.erase(std::remove(m_version_sets.begin(), m_version_sets.end(), std::string()),
                         m_version_sets.end());
    if (m_version_set.empty() && !m_version_sets.empty()) m_version_set = m_version_sets.front();
    if (!m_version_set.empty() && m_version_sets.empty()) m_version_sets.push_back(m_version_set);
}

// ---- machine --------------------------------------------------------------------

HxqaMachine::HxqaMachine(const std::string& host) : m_host(host) {
    bind("cluster", m_cluster);
    bind("location", m_location);
    bind("zone", m_zone);
    bind("pool", m_pools);
    bind("path", m_paths);
}

}  // namespace vorn
