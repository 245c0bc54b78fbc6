// vorn_Directory: the service records of the directory (registrations, the
// registration list, deployments, services), the texts of their enums and
// the service-name rule. Plain values: no locks and no shared state; a
// record belongs to one thread at a time. Contacts nothing: the directory
// requests live in vorn_DirectoryClient.cpp.
#include "vorn/api/vorn_Directory.h"

#include <openssl/evp.h>
#include <strings.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>

#include "vorn/api/internal/vorn_DirectoryDigest.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/proc/vorn_HostInfo.h"
#include "vorn/proc/vorn_Process.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_thread.h"
#include "vorn/sys/vorn_sys_time.h"
#include "vorn/text/vorn_EnumText.h"
#include "vorn/text/vorn_StringUtils.h"
#include "vorn/text/vorn_UrlCoding.h"

namespace vorn {

namespace {

typedef HxqaServiceRegistration Reg;
typedef HxqaServiceDeployment Dep;

// Texts written for each value; the first entry also serves unlisted values.
constexpr EnumText<Reg::State> kStateText[] = {
    {Reg::SERVER_STATE_UNDEFINED, "unknown"},
    {Reg::SERVER_STATE_INITIALIZING, "init"},
    {Reg::SERVER_STATE_READY, "ready"},
    {Reg::SERVER_STATE_BUSY, "busy"},
    {Reg::SERVER_STATE_UNREACHABLE, "unreachable"},
    {Reg::SERVER_STATE_DEAD, "dead"},
};
// Texts read, in the order they are tried; an unmatched word gives the
// fallback of the enum.
constexpr EnumText<Reg::State> kStateRead[] = {
    {Reg::SERVER_STATE_READY, "ready"},
    {Reg::SERVER_STATE_INITIALIZING, "init"},
    {Reg::SERVER_STATE_UNREACHABLE, "unreachable"},
    {Reg::SERVER_STATE_DEAD, "dead"},
    {Reg::SERVER_STATE_BUSY, "busy"},
};

// The first entry matters: write_text falls back on its text for a value missing from the table,
// so a reordering changes what unlisted values print as.
constexpr EnumText<Dep::Type> kTypeText[] = {
    {Dep::TYPE_COMMAND_LINE, "cmdline"}, {Dep::TYPE_MANUAL, "manual"},
    {Dep::TYPE_PREBUILD, "prebuild"},    {Dep::TYPE_PLATFORM, "platform"},
    {Dep::TYPE_ONLINE, "online"},
};
// "cmdline" has no entry here because TYPE_COMMAND_LINE is the fallback given to read_text: the
// word matches nothing and still reads back as the value that wrote it.
constexpr EnumText<Dep::Type> kTypeRead[] = {
    {Dep::TYPE_PLATFORM, "platform"},
    {Dep::TYPE_ONLINE, "online"},
    {Dep::TYPE_PREBUILD, "prebuild"},
    {Dep::TYPE_MANUAL, "manual"},
};

constexpr EnumText<HxqaService::Affinity> kAffinityText[] = {
    {HxqaService::AFFINITY_NONE, "none"},
    {HxqaService::AFFINITY_WEAK, "weak"},
    {HxqaService::AFFINITY_STRONG, "strong"},
};
constexpr EnumText<HxqaService::Affinity> kAffinityRead[] = {
    {HxqaService::AFFINITY_STRONG, "strong"},
    {HxqaService::AFFINITY_WEAK, "weak"},
};

constexpr EnumText<HxqaService::Deployer> kDeployerText[] = {
    {HxqaService::DEPLOYER_MANUAL, "manual"},
    {HxqaService::DEPLOYER_VERSION_API, "version-api"},
    {HxqaService::DEPLOYER_ONLINE, "online"},
    {HxqaService::DEPLOYER_WEBDEPLOY, "webdeploy"},
};
constexpr EnumText<HxqaService::Deployer> kDeployerRead[] = {
    {HxqaService::DEPLOYER_ONLINE, "online"},
    {HxqaService::DEPLOYER_WEBDEPLOY, "webdeploy"},
    {HxqaService::DEPLOYER_VERSION_API, "version-api"},
};

// The table must have at least one entry, since the fallback text is taken from its first element
// without a test.
template <class E>
std::ostream& write_text(std::ostream& os, EnumTexts<E> texts, E v) {
    return os << texts.find(v, texts.begin()->text);
}

// Reads one blank-delimited word and compares it without regard to case, so "READY" and "ready"
// give the same value. An unknown word is not an error: it gives the fallback and leaves the
// stream state alone.
template <class E>
std::istream& read_text(std::istream& is, EnumTexts<E> order, E fallback, E& v) {
    std::string word;
    is >> word;
    // Set before the search, so v is overwritten even when the stream had no word to give; callers
    // cannot count on its old value.
    v = fallback;
    for (const EnumText<E>& entry : order) {
        if (::strcasecmp(word.c_str(), entry.text) == 0) {
            v = entry.value;
            break;
        }
    }
    return is;
}

template <class E>
JsonWriter& write_json(JsonWriter& w, const E& v) {
    return w.value(to_string(v));
}

// Unlike read_text, this leaves v untouched when the token cannot be read, so a record keeps its
// earlier value for that field and the error stays in the reader.
template <class E>
JsonReader& read_json(JsonReader& r, E& v) {
    std::string text;
    r >> text;  // a token other than a scalar sets the reader's error
    if (!r.error()) v = from_string<E>(text);
    return r;
}

}  // namespace

// Defines the four stream and JSON operators of one enum. They stand outside the unnamed namespace
// so that other sources can link to them. E is given explicitly to write_text and read_text
// because it cannot be deduced from a plain array passed as EnumTexts<E>.
#define VORN_DIRECTORY_ENUM_FORMS(E, texts, order, fallback)                                       \
    std::ostream& operator<<(std::ostream& os, const E& v) { return write_text<E>(os, texts, v); } \
    std::istream& operator>>(std::istream& is, E& v) {                                             \
        return read_text<E>(is, order, fallback, v);                                               \
    }                                                                                              \
    JsonWriter& operator<<(JsonWriter& w, const E& v) { return write_json(w, v); }                 \
    JsonReader& operator>>(JsonReader& r, E& v) { return read_json(r, v); }
// Each fallback is the one value its read table leaves out, which keeps writing and reading
// symmetric: SERVER_STATE_UNDEFINED goes out as "unknown", matches nothing in kStateRead and comes
// back as SERVER_STATE_UNDEFINED. A new enum value needs an entry in both tables, or it reads back
// as the fallback.
VORN_DIRECTORY_ENUM_FORMS(Reg::State, kStateText, kStateRead, Reg::SERVER_STATE_UNDEFINED)
VORN_DIRECTORY_ENUM_FORMS(Dep::Type, kTypeText, kTypeRead, Dep::TYPE_COMMAND_LINE)
VORN_DIRECTORY_ENUM_FORMS(HxqaService::Affinity, kAffinityText, kAffinityRead,
                          HxqaService::AFFINITY_NONE)
VORN_DIRECTORY_ENUM_FORMS(HxqaService::Deployer, kDeployerText, kDeployerRead,
                          HxqaService::DEPLOYER_MANUAL)
#undef VORN_DIRECTORY_ENUM_FORMS

bool valid_service_name(const std::string& name) {
    // Accepts 1 to 63 characters: a lowercase letter first, a lowercase letter or digit last, and
    // '-' also allowed between. "my-app2" and "a" pass; "2app", "app-" and "My" fail. The length
    // test comes first because name[0] and name[n - 1] need a non-empty name.
    const size_t n = name.size();
    if (n < 1 || n > 63) return false;
    // Plain range comparisons keep the rule to ASCII whatever the locale, and take a negative char
    // without trouble, which the <cctype> functions do not.
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!lower(name[0])) return false;
    if (!lower(name[n - 1]) && !digit(name[n - 1])) return false;
    // Only the inner characters are left to test. Writing the bound as i + 1 < n makes the loop
    // empty for names of one or two characters.
    for (size_t i = 1; i + 1 < n; ++i)
        if (!lower(name[i]) && !digit(name[i]) && name[i] != '-') return false;
    return true;
}

// Gives the 16 digest bytes as 32 lowercase hex digits. The length comes from size(), so zero
// bytes inside the input count, which insert_deployment needs for the raw integers it appends. A
// failed digest is logged and gives an empty string.
std::string directory_md5_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr) != 1) {
        VORN_ERROR("MD5 digest failed");
        return std::string();
    }
    return to_hex_lower(md, len);
}

// ---- registration -------------------------------------------------------------

HxqaServiceRegistration::HxqaServiceRegistration()
    : m_user(sys_getusername()),
      m_state(SERVER_STATE_UNDEFINED),
      m_pid(0),
      m_port(0),
      m_dirty(false) {
    // The id is bound as the parent's key and not as a field, because in JSON it is the name under
    // which the list holds the record. m_dirty is not bound at all: it tracks local changes and is
    // no part of the record's JSON.
    bind_parent_key(m_id);
    bind("host", m_host);
    bind("location", m_location);
    bind("cluster", m_cluster);
    bind("zone", m_zone);
    bind("user", m_user);
    bind("uri", m_uri);
    bind("state", m_state);
    bind("pid", m_pid);
    bind("port", m_port);
}

// Host "h1" with port 8080 gives "h1:8080"; with port 0 it gives just "h1". host() and port() both
// call this, so they may come in either order, and each call replaces an id that was set before,
// such as one read from JSON.
void HxqaServiceRegistration::make_id() {
    m_id = m_port != 0 ? m_host + ":" + std::to_string(m_port) : m_host;
}

// These fields take no part in the id, so the setters skip make_id. Each marks the record dirty
// even when the value is unchanged; bulk_update_body leaves out registrations that are not dirty.
#define VORN_REG_SETTER(name, type, member)                          \
    HxqaServiceRegistration& HxqaServiceRegistration::name(type v) { \
        member = v;                                                  \
        m_dirty = true;                                              \
        return *this;                                                \
    }
VORN_REG_SETTER(location, const std::string&, m_location)
VORN_REG_SETTER(cluster, const std::string&, m_cluster)
VORN_REG_SETTER(zone, const std::string&, m_zone)
VORN_REG_SETTER(user, const std::string&, m_user)
VORN_REG_SETTER(state, State, m_state)
VORN_REG_SETTER(pid, int, m_pid)
#undef VORN_REG_SETTER

HxqaServiceRegistration& HxqaServiceRegistration::host(const std::string& h) {
    m_host = h;
    m_dirty = true;
    // Must follow the assignment, as make_id builds the id from the members and not from the
    // argument.
    make_id();
    return *this;
}

HxqaServiceRegistration& HxqaServiceRegistration::port(unsigned short p) {
    m_port = p;
    m_dirty = true;
    make_id();
    return *this;
}

// ---- registration list ----------------------------------------------------------

int HxqaServiceRegistrationList::insert(const HxqaServiceRegistration& r) {
    // A registration needs a port to be listed: port 0 is refused with a non-zero return before
    // anything is added, so the list stays as it was.
    if (r.m_port == 0) {
        VORN_ERROR("invalid registration h: " << r.m_host << " p: " << r.m_port);
        return 22;
    }
    // The defaults below go into the stored copy, and the caller's record is not changed. There is
    // no search for an equal id, so inserting the same registration twice lists it twice.
    m_registrations.push_back(r);
    HxqaServiceRegistration& e = m_registrations.back();
    // With port 8080 and no host, the setters have left the id ":8080". It is recognised by this
    // text, cleared once the host name is filled in, and rebuilt below as the host name followed
    // by ":8080". An id of another form, such as a JSON key, is kept.
    const std::string port_text = ":" + std::to_string(e.m_port);
    if (e.m_host.empty()) {
        e.m_host = sys_gethostname();
        // The id the setters made of the empty host names no host either.
        if (e.m_id == port_text) e.m_id.clear();
    }
    if (e.m_id.empty()) e.m_id = e.m_host + port_text;
    // Inserting counts as announcing a usable server unless the caller gave another state, so no
    // entry added here stays undefined.
    if (e.m_state == HxqaServiceRegistration::SERVER_STATE_UNDEFINED)
        e.m_state = HxqaServiceRegistration::SERVER_STATE_READY;
    if (e.m_location.empty()) e.m_location = to_string(get_system_cluster());
    return 0;
}

namespace {

// The port of "host:port", read as strtol reads a decimal number (blanks
// and a sign before it, anything after it ignored); one outside 1 to 65535
// gives 0, so the entry is refused rather than landing on a wrapped port.
unsigned short uri_port(const std::string& text) {
    // "8080/x" gives 8080, while "-1", "70000" and an empty text give 0. The range is tested on
    // the long before the cast, which would otherwise turn 70000 into 4464. A number too large for
    // long is clamped by strtol and so falls outside the range too.
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return v > 0 && v <= 65535 ? static_cast<unsigned short>(v) : 0;
}

}  // namespace

// Reads an object whose keys are registration ids and whose values are the records. Entries are
// added to those already in the list, which is not cleared first; a null adds nothing. After an
// error, the entries read before it remain in the list.
JsonReader& operator>>(JsonReader& reader, HxqaServiceRegistrationList& list) {
    // A reference, not a copy: it shows the reader's current token after each next_token(), and
    // every type test below depends on that.
    const JsonToken& tok = reader.current_token();
    reader.next_token();
    if (tok.m_type == JsonToken::json_token_null) return reader;
    if (tok.m_type != JsonToken::json_token_object_begin) {
        reader.set_error("Expected object begin");
        return reader;
    }
    while (reader.next_token()) {
        if (tok.m_type == JsonToken::json_token_object_end) return reader;
        if (tok.m_type != JsonToken::json_token_object_key) {
            reader.set_error("Expected object end or object key");
            return reader;
        }
        HxqaServiceRegistration r;
        // The key must be copied before the record is read, because reading it moves the reader on
        // and tok then shows another token.
        r.m_id.assign(tok.data(), tok.size());
        reader >> r;
        if (reader.error()) return reader;
        // The URI is consulted only when the record names no host. For "h1:8080" the host becomes
        // "h1" and the port 8080, replacing any port field. Without a colon, a non-zero port field
        // is kept and otherwise 80 is assumed, which matches bulk_update_body leaving port 80 out
        // of the URIs it writes.
        if (r.m_host.empty() && !r.m_uri.empty()) {
            std::string host_port;
            split_uri(r.m_uri.c_str(), nullptr, &host_port, nullptr, nullptr, nullptr);
            const size_t colon = host_port.find(':');
            if (colon == std::string::npos) {
                r.m_host = host_port;
                if (r.m_port == 0) r.m_port = 80;
            } else {
                r.m_host = host_port.substr(0, colon);
                r.m_port = uri_port(host_port.substr(colon + 1));
            }
        }
        // An entry still without a port is logged and dropped by insert, and the rest of the
        // object is read on.
        list.insert(r);
    }
    return reader;
}

JsonWriter& operator<<(JsonWriter& writer, const HxqaServiceRegistrationList& list) {
    writer.object_begin();
    for (const HxqaServiceRegistration& r : list.m_registrations) {
        writer.key(r.m_id);
        // The cast picks the general writer for JsonSerializable, which handles the fields bound
        // in the constructor; the id has already gone out as the key.
        writer << static_cast<const JsonSerializable&>(r);
    }
    return writer.object_end();
}

// ---- deployment -----------------------------------------------------------------

HxqaServiceDeployment::HxqaServiceDeployment()
    : m_scale(0), m_type(TYPE_COMMAND_LINE), m_polling_timeout(0), m_dirty(false) {
    // The registrations appear in JSON as the object "uris", the same name bulk_update_body uses
    // in the path of each one. The deployment's own id is again the key in its parent and no
    // field.
    bind("uris", m_registrations);
    bind_parent_key(m_id);
    bind("service", m_service);
    bind("version", m_version);
    bind("owner", m_owner);
    bind("path", m_path);
    bind("env", m_env);
    bind("args", m_args);
    bind("scale", m_scale);
    bind("type", m_type);
    bind("polling-timeout", m_polling_timeout);
}

// Like the setters below, this replaces the whole value and marks the deployment dirty.
// bulk_update_body passes over a deployment that is not dirty, together with its registrations,
// even those that were changed.
HxqaServiceDeployment& HxqaServiceDeployment::env(const Environment& e) {
    m_env = e;
    m_dirty = true;
    return *this;
}

HxqaServiceDeployment& HxqaServiceDeployment::args(const Arguments& a) {
    m_args = a;
    m_dirty = true;
    return *this;
}

HxqaServiceDeployment& HxqaServiceDeployment::path(const std::string& p) {
    m_path = p;
    m_dirty = true;
    return *this;
}

HxqaServiceDeployment& HxqaServiceDeployment::scale(unsigned int s) {
    m_scale = s;
    m_dirty = true;
    return *this;
}

// ---- service --------------------------------------------------------------------

HxqaService::HxqaService(const std::string& name)
    : m_name(name),
      m_cluster_affinity(AFFINITY_NONE),
      m_deployer(DEPLOYER_MANUAL),
      m_dirty(false),
      m_deployments_dirty(false) {
    // The two dirty flags stay unbound. m_dirty covers the service's own fields and
    // m_deployments_dirty the deployments; bulk_update_body writes each part only if its flag is
    // set, and write_to_directory sends nothing when both are clear.
    bind("name", m_name);
    bind("owner", m_owner);
    bind("notify", m_notify);
    bind("pool", m_pool);
    bind("source", m_source);
    bind("cluster-affinity", m_cluster_affinity);
    bind("deployer", m_deployer);
    bind("hostnames", m_hostnames);
    bind("deployments", m_deployments);
    bind("environments", m_environments);
}

#define VORN_SERVICE_SETTER(name, type, member) \
    void HxqaService::name(type v) {            \
        member = v;                             \
        m_dirty = true;                         \
    }
VORN_SERVICE_SETTER(set_owner, const std::string&, m_owner)
VORN_SERVICE_SETTER(set_notify, const std::string&, m_notify)
VORN_SERVICE_SETTER(set_pool, const std::string&, m_pool)
VORN_SERVICE_SETTER(set_source_location, const std::string&, m_source)
VORN_SERVICE_SETTER(set_deployer, Deployer, m_deployer)
VORN_SERVICE_SETTER(set_cluster_affinity, Affinity, m_cluster_affinity)
VORN_SERVICE_SETTER(set_environments, const Environments&, m_environments)
#undef VORN_SERVICE_SETTER

void HxqaService::add_hostname(const std::string& h) {
    // Appended without a search for duplicates.
    m_hostnames.push_back(h);
    m_dirty = true;
}

const HxqaService::Deployment* HxqaService::find_deployment(const std::string& id) const {
    // The const lookup sets no flag, so it suits callers that only read. An unknown id gives a
    // null pointer.
    auto it = m_deployments.find(id);
    return it == m_deployments.end() ? nullptr : &it->second;
}

HxqaService::Deployment* HxqaService::find_deployment(const std::string& id) {
    // The caller may change the deployment through the returned pointer, which cannot be noticed
    // here, so the service is marked beforehand, even if the id turns out to be unknown. Do not
    // keep the pointer across read_from_directory, which replaces the deployments.
    m_deployments_dirty = true;
    auto it = m_deployments.find(id);
    return it == m_deployments.end() ? nullptr : &it->second;
}

void HxqaService::get_deployment_ids(std::vector<std::string>* names) const {
    names->clear();
    for (const auto& entry : m_deployments) names->push_back(entry.first);
}

HxqaService::Deployment& HxqaService::insert_deployment(const std::string& id_arg, Type type,
                                                        const std::string& version_arg) {
    // The other overload makes an id and calls back here. That id contains at least a "-", so the
    // two cannot call each other endlessly.
    if (id_arg.empty()) return insert_deployment(type, version_arg);
    // Either text may be a member of the deployment changed below.
    const std::string id(id_arg);
    const std::string version(version_arg);
    m_deployments_dirty = true;
    // Creates the deployment or takes the existing one with this id. An existing one keeps its
    // scale, path, environment, arguments and registrations; the fields set below are overwritten,
    // the owner with the user running this process.
    Deployment& d = m_deployments[id];
    d.m_version = version;
    d.m_type = type;
    d.m_service = m_name;
    d.m_owner = sys_getusername();
    d.m_id = id;
    // The members were written directly, past the setters, so the flag has to be set by hand;
    // without it bulk_update_body would skip the deployment.
    d.m_dirty = true;
    return d;
}

// The id is the type's text, a dash and the version: TYPE_MANUAL with "1.2" gives "manual-1.2", so
// repeating the call updates that same deployment. With an empty version, a digest takes its place
// both in the id and as the recorded version.
HxqaService::Deployment& HxqaService::insert_deployment(Type type, const std::string& version) {
    const std::string prefix = to_string(type) + "-";
    std::string suffix = version;
    if (suffix.empty()) {
        // Unique for this service, host, process and instant.
        sys_time_t sec = 0;
        unsigned int usec = 0;
        sys_gettimeofday(&sec, &usec);
        // Fixed-width copies make the number of bytes fed to the digest independent of how wide
        // the platform's time and process id types are.
        const int64_t sec64 = sec;
        const uint32_t usec32 = usec;
        const int32_t pid = sys_getpid();
        std::string input = prefix + m_owner;
        // Appended as raw bytes with an explicit length, since the integer may contain zero bytes
        // that would end a C string early.
        input.append(reinterpret_cast<const char*>(&sec64), sizeof sec64);
        input.append(reinterpret_cast<const char*>(&usec32), sizeof usec32);
        input += sys_gethostname();
        input.append(reinterpret_cast<const char*>(&pid), sizeof pid);
        suffix = directory_md5_hex(input);
    }
    return insert_deployment(prefix + suffix, type, suffix);
}

}  // namespace vorn
