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
#include <string>
#include <vector>

#include "vorn/log/vorn_Logger.h"
#include "vorn/private/vorn_RT_ProductMap.h"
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

// The sets start as {1}: id 0 not held, id 1 held.
std::vector<bool> umap_initial_set() { return std::vector<bool>{false, true}; }

void umap_hold(std::vector<bool>& set, uint32_t id) {
    if (id >= set.size()) set.resize(static_cast<size_t>(id) + 1, false);
    set[id] = true;
}

// Holds ids 2 to `max_id` but `except` (none when 0); the set takes exactly
// max_id + 1 entries, never fewer than the two of a new set.
void umap_hold_all(std::vector<bool>& set, uint32_t max_id, uint32_t except) {
    set.resize(std::max<size_t>(static_cast<size_t>(max_id) + 1, 2), false);
    for (size_t id = 2; id <= max_id; ++id)
        if (id != except || except == 0) set[id] = true;
}

bool umap_holds(const std::vector<bool>& set, uint32_t id) { return id < set.size() && set[id]; }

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
    std::vector<bool> permissions = umap_initial_set();
    std::vector<bool> features = umap_initial_set();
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
    const rt_errno rc = rt_map_read_file(feature_map_file.c_str(), [&](const SimpleXMLElement& e) {
        if (e.name != "Feature") return;
        const std::string* id = e.find_attribute("id");
        const std::string* access = e.find_attribute("access");
        uint32_t feature_id = 0;
        if (!e.find_attribute("name") || !id || !access ||
            !rt_map_id(*id, feature_map_file.c_str(), &feature_id))
            return;
        fresh[*access] = feature_id;
        fresh_max = std::max(fresh_max, feature_id);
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
    const rt_errno rc = rt_map_read_file(user_map_file.c_str(), [&](const SimpleXMLElement& e) {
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
            user.permissions = umap_initial_set();
            user.features = umap_initial_set();
            append_permissions(user, umap_trim(e.text), ',');
        }
    });
    if (rc != RT_NO_ERROR) return rc;
    user_map.swap(fresh);
    user_map_mod_time = mod_time;
    return RT_NO_ERROR;
}

// A file that fails keeps its map; one ERROR per changed time, however often
// the retry fails.
void RT_UserMapImpl::reload(time_t mod_time) {
    std::string failed;
    if (load_features() != RT_NO_ERROR) failed += " " + feature_map_file;
    if (product_map.load(product_map_file) != RT_NO_ERROR) failed += " " + product_map_file;
    if (load_users() != RT_NO_ERROR) failed += " " + user_map_file;
    if (failed.empty() || mod_time == reload_error_mod_time) return;
    reload_error_mod_time = mod_time;
    VORN_ERROR("RT_UserMap reload failed, keeping the maps loaded before; mtime: "
               << mod_time << " unreadable:" << failed);
}

void RT_UserMapImpl::append_permissions(RT_UserImpl& user, const std::string& caccess_list,
                                        char delim) const {
    if (caccess_list == kGrantAll) {
        user.access_list = kGrantAll;
        umap_hold_all(user.permissions, product_map.get_max_perm_id(), 0);
        umap_hold_all(user.features, max_feature_id, kFeatureNeverGranted);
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
        for (unsigned int i = 0; i < count; ++i) umap_hold(user.permissions, ids[i]);
        const auto feature = feature_map.find(token);
        if (feature != feature_map.end()) umap_hold(user.features, feature->second);
    }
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
    return umap_holds(pimpl->permissions, prod_id);
}

bool RT_User::is_permissioned(const char* perm_id, unsigned int perm_sz) const {
    return is_permissioned(perm_id ? fast_atoui32(perm_id, perm_sz) : 0u);
}

bool RT_User::is_feature_permissioned(unsigned int feature_id) const {
    return umap_holds(pimpl->features, feature_id);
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
    if (stored.size() < kStoredText) return RT_E_PROTOCOL;
    unsigned char salt[kSaltBytes];
    if (base64_decode(salt, stored.data(), kSaltText) != kSaltBytes) return RT_E_PROTOCOL;
    char digest[kDigestText];
    if (!umap_digest_text(user.pimpl->user_passwd, salt, digest)) return RT_E_UNKNOWN;
    if (CRYPTO_memcmp(stored.data() + kSaltText, digest, kDigestText) != 0) return RT_E_ACCESS;

    const std::string presented = user.pimpl->user_passwd;
    user = entry->second;
    user.pimpl->user_passwd = presented;
    return RT_NO_ERROR;
}

}  // namespace vorn
