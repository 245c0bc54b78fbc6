// vorn_RT_UserMap: users with their access lists, permission and feature
// sets; the feature and user files; password checks against the stored
// salted SHA-256 text; the reload on a changed user file.
//
// Owns: each user's strings and bit sets; each user map's product map,
// feature map and users. Threads: the caller's, serialised by the caller (no
// lock here). Must not: drop the maps loaded before when a file cannot be
// opened or read, read a stored password text past its end, or compare
// digests in a time that depends on where they differ.
#include "vorn/rt/vorn_RT_UserMap.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/internal/vorn_RT_MapFile.h"
#include "vorn/rt/vorn_RT_ProductMap.h"
#include "vorn/text/vorn_Base64.h"
#include "vorn/text/vorn_HashMap.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

namespace {

// Stored password text: base64 of the 9-byte salt, then base64 of the
// SHA-256 digest of the password's bytes followed by the salt.
constexpr size_t kSaltText = 12;
constexpr size_t kSaltBytes = 9;
constexpr size_t kDigestText = 44;
constexpr size_t kStoredText = kSaltText + kDigestText;

// "*****" grants every id the maps know except this feature.
const char kGrantAll[] = "*****";
constexpr uint32_t kFeatureNeverGranted = 70;

const char kUmapBlanks[] = " \t\r\n\f\v";

std::string umap_trim(const std::string& s) {
    const size_t first = s.find_first_not_of(kUmapBlanks);
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(kUmapBlanks) - first + 1);
}

// A permission or feature set that costs what it holds: the ids given one by
// one (sorted once an access list is added), and a "*****" range that holds
// 2 to `all_upto` but `except` in two words, whatever the largest id.
struct UmapIdSet {
    std::vector<uint32_t> ids{1};  // a new set holds id 1
    uint32_t all_upto = 0;         // the range's last id; 0: no range
    uint32_t except = 0;           // the id the range leaves out; 0: none

    bool holds(uint32_t id) const {
        if (id >= 2 && id <= all_upto && id != except) return true;
        return std::binary_search(ids.begin(), ids.end(), id);
    }
    // Added unsorted; sort() follows once a list is added.
    void hold(uint32_t id) { ids.push_back(id); }
    void sort() {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    }
    // Holds 2 to `max_id` but `except` (none when 0). Ids above
    // max(max_id, 1) are dropped, as from a set cut to that size; an `except`
    // held before stays held.
    void hold_all(uint32_t max_id, uint32_t except_id) {
        const uint32_t keep = std::max<uint32_t>(max_id, 1);
        const bool except_held = except_id != 0 && except_id <= keep && holds(except_id);
        ids.erase(std::upper_bound(ids.begin(), ids.end(), keep), ids.end());
        all_upto = std::min(all_upto, keep);
        if (except_held && !std::binary_search(ids.begin(), ids.end(), except_id))
            ids.insert(std::upper_bound(ids.begin(), ids.end(), except_id), except_id);
        if (max_id >= 2) {
            all_upto = max_id;
            except = except_id;
        }
    }
};

// Reads one map file through `read`; memory running out while it builds
// the new map is an ERROR and RT_E_RESOURCE, and the map loaded before stays.
template <class Read>
rt_errno umap_read_guarded(const std::string& file, Read read) {
    try {
        return read();
    } catch (const std::bad_alloc&) {
        VORN_ERROR("RT_UserMap: out of memory loading " << file
                                                        << "; keeping the map loaded before");
        return RT_E_RESOURCE;
    }
}

// Whether the file opens for reading, as the map readers open it.
bool umap_opens(const std::string& file) {
    SimpleXMLParser parser;
    return !file.empty() && parser.open(file.c_str()) == 0;
}

// Modification time of the file in whole seconds, or false.
bool umap_mod_time(const std::string& file, time_t* mod_time) {
    struct stat st;
    if (file.empty() || ::stat(file.c_str(), &st) != 0) return false;
    *mod_time = st.st_mtime;
    return true;
}

// The base64 text of SHA-256 over the password and the salt; false when the
// digest cannot be computed.
bool umap_digest_text(const std::string& password, const unsigned char* salt,
                      char (&text)[kDigestText]) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), salt, kSaltBytes) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1 || md_len != 32)
        return false;
    return base64_encode(text, md, md_len, false) == kDigestText;
}

}  // namespace

class RT_UserImpl {
public:
    std::string user_name;
    std::string user_passwd;
    std::string user_serial;
    std::string access_list;
    UmapIdSet permissions;
    UmapIdSet features;
};

class RT_UserMapImpl {
public:
    RT_ProductMap product_map;
    std::string product_map_file;
    std::map<std::string, uint32_t> feature_map;
    std::string feature_map_file;
    uint32_t max_feature_id = 0;
    std::string user_map_file;
    HashMap<std::string, RT_User> user_map;
    time_t user_map_mod_time = 0;
    // The changed modification time whose failed reload was logged.
    time_t reload_error_mod_time = 0;

    rt_errno load_features();
    rt_errno load_users();
    void reload(time_t mod_time);
    // Adds an access list to `user` through these maps.
    void append_permissions(RT_UserImpl& user, const std::string& caccess_list, char delim) const;
};

rt_errno RT_UserMapImpl::load_features() {
    std::map<std::string, uint32_t> fresh;
    uint32_t fresh_max = 0;
    const rt_errno rc = umap_read_guarded(feature_map_file, [&] {
        return rt_map_read_file(feature_map_file.c_str(), [&](const SimpleXMLElement& e) {
            if (e.name != "Feature") return;
            const std::string* id = e.find_attribute("id");
            const std::string* access = e.find_attribute("access");
            if (!e.find_attribute("name") || !id || !access) return;
            const uint32_t feature_id = rt_map_number(*id);
            fresh[*access] = feature_id;
            fresh_max = std::max(fresh_max, feature_id);
        });
    });
    if (rc != RT_NO_ERROR) return rc;
    feature_map.swap(fresh);
    max_feature_id = fresh_max;
    return RT_NO_ERROR;
}

rt_errno RT_UserMapImpl::load_users() {
    time_t mod_time = 0;
    if (!umap_mod_time(user_map_file, &mod_time)) return RT_E_NOT_FOUND;
    HashMap<std::string, RT_User> fresh;
    RT_User* current = nullptr;
    const rt_errno rc = umap_read_guarded(user_map_file, [&] {
        return rt_map_read_file(user_map_file.c_str(), [&](const SimpleXMLElement& e) {
            if (e.name == "User") {
                const std::string* name = e.find_attribute("name");
                const std::string* passwd = e.find_attribute("passwd");
                const std::string* serial = e.find_attribute("serial");
                current = nullptr;
                if (!name || !passwd) return;
                current = &fresh[*name];
                current->set_name(*name).set_password(*passwd).set_serial(serial ? *serial : "xxx");
            } else if (e.name == "Caccess" && current) {
                RT_UserImpl& user = *current->pimpl;
                user.access_list.clear();
                user.permissions = UmapIdSet();
                user.features = UmapIdSet();
                append_permissions(user, umap_trim(e.text), ',');
            }
        });
    });
    if (rc != RT_NO_ERROR) return rc;
    user_map.swap(fresh);
    user_map_mod_time = mod_time;
    return RT_NO_ERROR;
}

// A file that fails keeps its map; one ERROR per changed time, however often
// the retry fails, naming the files that failed after opening (a setup
// without a feature or product file is no fault).
void RT_UserMapImpl::reload(time_t mod_time) {
    std::string failed;
    const auto note = [&failed](rt_errno rc, const std::string& file) {
        if (rc != RT_NO_ERROR && umap_opens(file)) failed += " " + file;
    };
    note(load_features(), feature_map_file);
    note(product_map.load(product_map_file), product_map_file);
    note(load_users(), user_map_file);
    if (failed.empty() || mod_time == reload_error_mod_time) return;
    reload_error_mod_time = mod_time;
    VORN_ERROR("RT_UserMap reload failed, keeping the maps loaded before; mtime: "
               << mod_time << " unreadable:" << failed);
}

void RT_UserMapImpl::append_permissions(RT_UserImpl& user, const std::string& caccess_list,
                                        char delim) const {
    if (caccess_list == kGrantAll) {
        user.access_list = kGrantAll;
        user.permissions.hold_all(product_map.get_max_perm_id(), 0);
        user.features.hold_all(max_feature_id, kFeatureNeverGranted);
        return;
    }
    user.access_list =
        user.access_list.empty() ? caccess_list : user.access_list + '+' + caccess_list;
    size_t start = 0;
    while (start <= caccess_list.size()) {
        size_t end = caccess_list.find(delim, start);
        if (end == std::string::npos) end = caccess_list.size();
        const std::string token = umap_trim(caccess_list.substr(start, end - start));
        start = end + 1;
        if (token.empty()) continue;
        unsigned int count = 0;
        const unsigned int* ids = product_map.get_perm_ids(token.c_str(), &count);
        for (unsigned int i = 0; i < count; ++i) user.permissions.hold(ids[i]);
        const auto feature = feature_map.find(token);
        if (feature != feature_map.end()) user.features.hold(feature->second);
    }
    user.permissions.sort();
    user.features.sort();
}

// ---- RT_User --------------------------------------------------------------

RT_User::RT_User() : pimpl(new RT_UserImpl()) {}

RT_User::RT_User(const char* user_name, const char* passwd, const char* serial) : RT_User() {
    set_name(user_name).set_password(passwd).set_serial(serial);
}

RT_User::RT_User(const RT_User& other) : pimpl(new RT_UserImpl(*other.pimpl)) {}

RT_User& RT_User::operator=(const RT_User& other) {
    if (this != &other) *pimpl = *other.pimpl;
    return *this;
}

RT_User::~RT_User() { delete pimpl; }

RT_User& RT_User::set_name(const char* user_name) {
    pimpl->user_name = user_name ? user_name : "";
    return *this;
}

RT_User& RT_User::set_password(const char* passwd) {
    pimpl->user_passwd = passwd ? passwd : "";
    return *this;
}

RT_User& RT_User::set_serial(const char* serial) {
    pimpl->user_serial = serial ? serial : "";
    return *this;
}

const char* RT_User::get_name() const { return pimpl->user_name.c_str(); }
const char* RT_User::get_password() const { return pimpl->user_passwd.c_str(); }
const char* RT_User::get_serial() const { return pimpl->user_serial.c_str(); }

const char* RT_User::get_caccess(size_t* sz) const {
    if (sz) *sz = pimpl->access_list.size();
    return pimpl->access_list.c_str();
}

bool RT_User::is_permissioned(unsigned int prod_id) const {
    return pimpl->permissions.holds(prod_id);
}

bool RT_User::is_permissioned(const char* perm_id, unsigned int perm_sz) const {
    return is_permissioned(perm_id ? fast_atoui32(perm_id, perm_sz) : 0u);
}

bool RT_User::is_feature_permissioned(unsigned int feature_id) const {
    return pimpl->features.holds(feature_id);
}

RT_User& RT_User::append_permissions(const std::string& caccess_list, char delim,
                                     const RT_UserMap& user_map) {
    user_map.pimpl->append_permissions(*pimpl, caccess_list, delim);
    return *this;
}

void RT_User::clear() { *pimpl = RT_UserImpl(); }

// ---- RT_UserMap -----------------------------------------------------------

RT_UserMap::RT_UserMap() : pimpl(new RT_UserMapImpl()) {}

RT_UserMap::~RT_UserMap() { delete pimpl; }

rt_errno RT_UserMap::load(const char* pmap_file, const char* fmap_file, const char* umap_file) {
    pimpl->product_map_file = pmap_file ? pmap_file : "";
    pimpl->feature_map_file = fmap_file ? fmap_file : "";
    pimpl->user_map_file = umap_file ? umap_file : "";
    const rt_errno features = pimpl->load_features();
    const rt_errno products = pimpl->product_map.load(pimpl->product_map_file);
    const rt_errno users = pimpl->load_users();
    if (users != RT_NO_ERROR) return users;
    if (products != RT_NO_ERROR) return products;
    return features;
}

rt_errno RT_UserMap::authenticate(RT_User& user) {
    time_t mod_time = 0;
    if (umap_mod_time(pimpl->user_map_file, &mod_time) && mod_time != pimpl->user_map_mod_time)
        pimpl->reload(mod_time);

    const auto entry = pimpl->user_map.find(user.pimpl->user_name);
    if (entry == pimpl->user_map.end()) return RT_E_NOT_FOUND;
    const std::string& stored = entry->second.pimpl->user_passwd;
    if (stored.size() <= kSaltText) return RT_E_PROTOCOL;
    // A stored text that is cut short, or whose salt does not decode, matches
    // no password.
    unsigned char salt[kSaltBytes];
    if (stored.size() < kStoredText || base64_decode(salt, stored.data(), kSaltText) != kSaltBytes)
        return RT_E_ACCESS;
    char digest[kDigestText];
    if (!umap_digest_text(user.pimpl->user_passwd, salt, digest)) return RT_E_UNKNOWN;
    if (CRYPTO_memcmp(stored.data() + kSaltText, digest, kDigestText) != 0) return RT_E_ACCESS;

    const std::string presented = user.pimpl->user_passwd;
    user = entry->second;
    user.pimpl->user_passwd = presented;
    return RT_NO_ERROR;
}

}  // namespace vorn
