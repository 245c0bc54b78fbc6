// vorn_DirectoryClient: the directory's hosts and paths, the shape of every
// directory request (escaping, system ticket, time-outs, judgement of the
// response, trace), and the operations on services and deployments: read,
// bulk write, promotion, search and erasing.
//
// Every operation blocks its caller's thread while the network thread
// serves the request; it must not run on the network thread. The built-in
// hosts are read from the environment once (a thread-safe static); nothing
// else lives between calls but the answer bound (an atomic). The system
// ticket each request carries is never logged: traces censor ticket
// signatures. An answer is taken within max_answer_bytes().
#include "vorn/api/internal/vorn_DirectoryClient.h"

#include <atomic>
#include <cstdlib>

#include "vorn/json/vorn_JsonMemoryWriter.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/proc/vorn_HostInfo.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/text/vorn_StringUtils.h"
#include "vorn/text/vorn_UrlCoding.h"

namespace vorn {

namespace {

// Placeholders for the directory and publish/subscribe hosts of each kind
// of system; a deployment names its own through the environment.
const char kProdDirectoryHost[] = "directory.prod.invalid";
const char kNonProdDirectoryHost[] = "directory.nonprod.invalid";
const char kProdPubSubHost[] = "pubsub.prod.invalid";
const char kNonProdPubSubHost[] = "pubsub.nonprod.invalid";
const char kNamespace[] = "/hxqa";

std::string setting_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

bool is_prod_type() { return get_system_type() == SYSTEM_TYPE_PROD; }

const char kNameRule[] =
    " does not conform to standards, please use lowercased alphanumeric, and '-' only";

}  // namespace

// ---- hosts and paths --------------------------------------------------------

const std::string& hxqa_directory_prod_host() {
    static const std::string host = setting_or("HXQA_DIRECTORY_PROD_HOST", kProdDirectoryHost);
    return host;
}

const std::string& hxqa_directory_nonprod_host() {
    static const std::string host =
        setting_or("HXQA_DIRECTORY_NONPROD_HOST", kNonProdDirectoryHost);
    return host;
}

std::string hxqa_directory_host() {
    if (const char* v = std::getenv("HXQA_DIRECTORY_HOST")) return v;
    return is_prod_type() ? hxqa_directory_prod_host() : hxqa_directory_nonprod_host();
}

std::string hxqa_pubsub_host() {
    if (const char* v = std::getenv("HXQA_PUBSUB_HOST")) return v;
    return is_prod_type() ? kProdPubSubHost : kNonProdPubSubHost;
}

bool hxqa_is_prod_system() { return hxqa_directory_host() == hxqa_directory_prod_host(); }

std::string hxqa_directory_namespace() { return kNamespace; }

std::string hxqa_directory_url(const std::string& path) {
    return directory::url(hxqa_directory_host(), path);
}

std::string hxqa_pathname(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string hxqa_objectname(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void append_val(HttpBody& body, const std::string& val) {
    if (url_needs_escape(val)) {
        std::string copy(val);
        body.append(escape_url(copy));
    } else {
        body.append(val);
    }
}

// ---- one exchange -----------------------------------------------------------

namespace directory {

namespace {

std::atomic<size_t> s_max_answer_bytes{kDefaultMaxAnswerBytes};

// Where a piece of text goes in a request target.
enum class TargetPart { PATH, QUERY_NAME, QUERY_VALUE };

// Bytes that would end the request line (blanks, a NUL) or start the
// fragment; in a path also '/' and '?', which would open another segment or
// the query; in a query name or value also '&' and ';' (another parameter)
// and '+' (read as a blank), and in a name '=' (its value) and '%' (an
// escape the server would decode after splitting).
bool changes_target(unsigned char c, TargetPart part) {
    if (c == '#' || c == ' ' || c == '\0' || (c >= '\t' && c <= '\r')) return true;
    switch (part) {
        case TargetPart::PATH:
            return c == '/' || c == '?';
        case TargetPart::QUERY_NAME:
            if (c == '=' || c == '%') return true;
            [[fallthrough]];
        case TargetPart::QUERY_VALUE:
            return c == '&' || c == ';' || c == '+';
    }
    return false;
}

std::string encode_target_bytes(const std::string& s, TargetPart part) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (changes_target(c, part)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

size_t max_answer_bytes() { return s_max_answer_bytes.load(std::memory_order_relaxed); }

void set_max_answer_bytes(size_t bytes) {
    s_max_answer_bytes.store(bytes, std::memory_order_relaxed);
}

std::string segment(const std::string& s) {
    if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
    return encode_target_bytes(s, TargetPart::PATH);
}

std::string path(const std::string& p) {
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t slash = p.find('/', start);
        out += segment(p.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) return out;
        out += '/';
        start = slash + 1;
    }
}

std::string query_name(const std::string& s) {
    return encode_target_bytes(s, TargetPart::QUERY_NAME);
}

std::string query_value(const std::string& s) {
    return encode_target_bytes(s, TargetPart::QUERY_VALUE);
}

bool names_method(const std::string& name) {
    std::string decoded(name);
    decoded.resize(unescape_url(decoded, true));
    return decoded == "_method";
}

std::string url(const std::string& host, const std::string& path) {
    return "http://" + host + kNamespace + path;
}

void append_raw(HttpBody& body, const std::string& text) {
    std::string copy(text);
    json_escape_string(copy);
    body.append(copy);
}

Exchange::Exchange(HttpMethod method, const std::string& url, bool timeouts)
    : m_response(nullptr), m_body_taken(false), m_body_error(0) {
    m_request.url().reset(url);
    m_request.method(method);
    if (timeouts) {
        m_request.connect_timeout(15);
        m_request.request_timeout(30);
    }
}

int Exchange::send() {
    // The directory judges the ticket itself; a request without one is
    // still sent and answered.
    m_request.principal().set_system_ticket();
    int rc = m_client.send_header(m_request, HTTPCONTENTSTATUS_COMPLETE);
    if (rc == 0) {
        m_response = m_client.response();
        if (m_response == nullptr) rc = HTTPSTATUS_SOCKET_ERROR;
    }
    if (rc != 0)
        VORN_ERROR("directory request got no response: "
                   << m_request.method() << " " << m_request.url().to_string() << " e: " << rc);
    return rc;
}

int Exchange::take_body() {
    if (m_body_taken) return m_body_error;
    m_body_taken = true;
    HttpBody& b = m_response->body();
    const size_t limit = max_answer_bytes();
    // Taken piece by piece as it arrives, so that a directory that never
    // stops sending is cut off at the bound instead of filling the memory.
    // The reads and the cancel wait for the network thread, which takes no
    // lock of the caller's (vorn_global_lock_r included) on the way.
    char piece[16384];
    int n;
    while ((n = b.read(piece, sizeof piece)) > 0) {
        if (static_cast<size_t>(n) > limit - m_body.size()) {
            m_client.cancel();
            b.clear();
            m_body.clear();
            VORN_ERROR("directory answer from " << m_request.url().host() << " larger than "
                                                << limit << " bytes; request abandoned");
            m_body_error = SYS_ERROR_E2BIG;
            return m_body_error;
        }
        m_body.append(piece, static_cast<size_t>(n));
    }
    // The transfer has ended: the response holds the body again for printing.
    b.assign(m_body.data(), m_body.size());
    return 0;
}

const std::string& Exchange::body() {
    take_body();
    return m_body;
}

const HttpResponse2& Exchange::traced_response() {
    take_body();
    return *m_response;
}

bool Exchange::read(JsonSerializable& record, std::string* error) {
    const std::string& text = body();
    JsonMemoryReader reader(text.data(), text.size());
    reader >> record;
    if (!reader.error()) return true;
    *error = reader.error_description();
    return false;
}

void Exchange::trace(const char* subject, const char* what) {
    VORN_DEB_SUBJ(DEB_TRACE, subject,
                  what << HttpRequestPrinter(m_request) << "\nrsp:\n"
                       << traced_response());
}

}  // namespace directory

using directory::Exchange;
using directory::segment;

// ---- search and erasing -----------------------------------------------------

int hxqa_directory_find(std::vector<std::string>* paths, const std::string& object,
                        const std::string& param, const std::string& val) {
    paths->clear();
    // The find's own method parameter is the one that counts: another one
    // would turn the request into a different operation.
    if (directory::names_method(param)) {
        VORN_ERROR("directory find parameter " << param << " names the request's method");
        return 22;
    }
    Exchange x(HTTPMETHOD_GET,
               hxqa_directory_url(directory::path(object)) + "?_method=find&" +
                   directory::query_name(param) + "=" + directory::query_value(val),
               false);
    if (int rc = x.send()) return rc;
    if (x.status() != HTTPSTATUS_OK) {
        VORN_ERROR("directory read err: " << x.status() << " rsn: " << x.reason()
                                          << " b: " << x.body());
        return x.status();
    }
    if (int rc = x.take_body()) return rc;
    std::vector<std::string> found;
    JsonMemoryReader reader(x.body().data(), x.body().size());
    reader >> found;
    if (reader.error()) {
        VORN_ERROR("invalid json from directory e: " << reader.error_description()
                                                     << " body: " << x.body());
        return 22;
    }
    paths->swap(found);
    return 0;
}

int erase_deployment_from_directory(const std::string& service, const std::string& deploy_id) {
    Exchange x(
        HTTPMETHOD_DELETE,
        hxqa_directory_url("/apps/" + segment(service) + "/deployments/" + segment(deploy_id)),
        true);
    if (int rc = x.send()) return rc;
    if (x.status() == HTTPSTATUS_OK) return 0;
    VORN_ERROR("Error removing deployment service " << service << " id: " << deploy_id
                                                    << " status: " << x.status());
    return x.status();
}

int erase_version_set_from_directory(const std::string& ver_set_id) {
    Exchange x(HTTPMETHOD_DELETE, hxqa_directory_url("/version-sets/" + segment(ver_set_id)), true);
    if (int rc = x.send()) return rc;
    if (x.status() == HTTPSTATUS_OK) return 0;
    if (x.status() != HTTPSTATUS_NOT_FOUND)
        VORN_ERROR("Error removing version-set id: " << ver_set_id << " status: " << x.status()
                                                     << " rsn: " << x.reason());
    return x.status();
}

int erase_label_from_directory(const std::string& label, const std::string& type) {
    Exchange x(HTTPMETHOD_DELETE,
               hxqa_directory_url("/app-groups/" + segment(type) + "/labels/" + segment(label)),
               false);
    if (int rc = x.send()) return rc;
    if (x.status() == HTTPSTATUS_OK) return 0;
    if (x.status() != HTTPSTATUS_NOT_FOUND)
        VORN_ERROR("Error removing label: " << label << " status: " << x.status()
                                            << " rsn: " << x.reason());
    return x.status();
}

int erase_label_from_directory(const std::string& label) {
    return erase_label_from_directory(label, HxqaLabel::DEFAULT_TYPE);
}

// ---- service ----------------------------------------------------------------

int HxqaService::read_from_directory() { return read_from_directory(hxqa_directory_host(), 5); }

int HxqaService::read_from_directory(const std::string& host, int depth) {
    if (m_dirty || m_deployments_dirty)
        VORN_WARN("Changes to configuration for "
                  << m_name << " are being discarded and reloaded from directory");
    if (!valid_service_name(m_name)) {
        VORN_ERROR("service " << m_name << kNameRule);
        return 22;
    }
    Exchange x(HTTPMETHOD_GET,
               directory::url(host, "/apps/" + segment(m_name)) +
                   "?_depth=" + std::to_string(static_cast<unsigned>(depth)),
               true);
    if (int rc = x.send()) return rc;
    x.trace("HxqaService", "read:\n");
    if (x.status() != HTTPSTATUS_OK) {
        VORN_WARN("Unable to fetch " << m_name << " from directory, status: " << x.status() << " - "
                                     << x.reason());
        return x.status();
    }
    if (int rc = x.take_body()) return rc;
    // Read into a copy: a malformed answer leaves this record as it was.
    HxqaService fresh(*this);
    fresh.m_hostnames.clear();
    fresh.m_deployments.clear();
    std::string error;
    if (!x.read(fresh, &error)) {
        VORN_ERROR("Bad json for service: " << m_name << " error: " << error
                                            << " json: " << x.body());
        return 22;
    }
    *this = fresh;
    m_dirty = false;
    m_deployments_dirty = false;
    return 0;
}

void HxqaService::bulk_update_body(HttpBody& b) const {
    auto add = [&b](const char* name, const std::string& value) {
        b.append(name);
        append_val(b, value);
    };
    add("[\"?name=", m_name);
    if (m_dirty) {
        if (!m_owner.empty()) add("&owner=", m_owner);
        if (!m_notify.empty()) add("&notify=", m_notify);
        if (!m_pool.empty()) add("&pool=", m_pool);
        for (const std::string& h : m_hostnames) add("&hostnames=", h);
        if (!m_source.empty()) add("&source=", m_source);
        add("&cluster-affinity=", to_string(m_cluster_affinity));
        add("&deployer=", to_string(m_deployer));
    }
    if (m_deployments_dirty) {
        for (const auto& entry : m_deployments) {
            const Deployment& d = entry.second;
            if (!d.dirty()) continue;
            // Ids are encoded as path segments, so that each names its own
            // object, then JSON-escaped, so that each stays inside its string.
            const std::string dep_path = "/deployments/" + segment(entry.first);
            b.append("\",\"");
            directory::append_raw(b, dep_path);
            add("?&service=", d.m_service);
            add("&version=", d.m_version);
            add("&owner=", d.m_owner);
            add("&type=", to_string(d.m_type));
            add("&scale=", std::to_string(d.m_scale));
            add("&path=", d.m_path);
            for (const std::string& e : d.m_env) add("&env=", e);
            for (const std::string& a : d.m_args) add("&args=", a);
            for (const HxqaServiceRegistration& r : d.m_registrations.get()) {
                if (!r.dirty()) continue;
                b.append("\",\"");
                directory::append_raw(b, dep_path + "/uris/" + segment(r.id()));
                add("?host=", r.host());
                add("&location=", r.location());
                add("&cluster=", r.cluster());
                if (!r.zone().empty()) add("&zone=", r.zone());
                add("&user=", r.user());
                add("&state=", to_string(r.state()));
                add("&port=", std::to_string(r.port()));
                add("&pid=", std::to_string(r.pid()));
                add("&uri=http://", r.host());
                if (r.port() != 80 && r.port() != 0) b.append(":" + std::to_string(r.port()));
            }
        }
    }
    b.append("\"]");
}

int HxqaService::write_to_directory() const { return write_to_directory(hxqa_directory_host()); }

int HxqaService::write_to_directory(const std::string& host) const {
    if (!m_dirty && !m_deployments_dirty) return 0;
    if (!valid_service_name(m_name)) {
        VORN_ERROR("service " << m_name << kNameRule);
        return 22;
    }
    Exchange x(HTTPMETHOD_POST,
               directory::url(host, "/apps/" + segment(m_name)) + "?_method=bulkUpdate", true);
    x.request().header().set("Content-Type", "application/directory+json");
    bulk_update_body(x.request().body());
    if (int rc = x.send()) return rc;
    x.trace("HxqaService", "write:\n");
    if (x.status() == HTTPSTATUS_OK) return 0;
    VORN_ERROR("Unable to write service: " << m_name << " to directory, "
                                           << " status: " << x.status() << " - " << x.reason()
                                           << " body: " << x.body());
    return x.status();
}

int HxqaService::promote() {
    if (int rc = read_from_directory(hxqa_directory_nonprod_host(), 2)) return rc;
    m_deployments.clear();
    m_deployments_dirty = false;
    m_dirty = true;
    Exchange x(HTTPMETHOD_PUT,
               directory::url(hxqa_directory_prod_host(), "/apps/" + segment(m_name)), true);
    x.request().header().set("Content-Type", "application/json");
    JsonMemoryWriter<HttpBody> writer;
    writer << *this;
    writer.close();
    x.request().body().swap(writer.json());
    if (int rc = x.send()) return rc;
    x.trace("HxqaService", "write:\n");
    if (x.status() == HTTPSTATUS_OK) return 0;
    VORN_WARN("Unable to write " << m_name << " to directory, s " << x.status() << " - "
                                 << x.reason());
    return x.status();
}

// ---- deployment -------------------------------------------------------------

int HxqaServiceDeployment::read_from_directory(const std::string& service,
                                               const std::string& deployment) {
    if (m_dirty)
        VORN_WARN("Changes to configuration for "
                  << m_service << "/" << m_id
                  << " are being discarded and reloaded from directory");
    Exchange x(
        HTTPMETHOD_GET,
        hxqa_directory_url("/apps/" + segment(service) + "/deployments/" + segment(deployment)) +
            "?_depth=6",
        true);
    if (int rc = x.send()) return rc;
    x.trace("HxqaServiceDeployment", "read:\n");
    if (x.status() != HTTPSTATUS_OK) {
        VORN_WARN("Unable to fetch " << service << "/" << deployment << " from directory, s: "
                                     << x.status() << " - " << x.reason());
        return x.status();
    }
    if (int rc = x.take_body()) return rc;
    // A fresh record is the reset the read starts from; it is taken only
    // when the answer reads whole.
    HxqaServiceDeployment fresh;
    fresh.m_id = deployment;
    fresh.m_service = service;
    std::string error;
    if (!x.read(fresh, &error)) {
        VORN_ERROR("Bad json for service: " << service << "/" << deployment << "error: " << error
                                            << " json: " << x.body());
        return 22;
    }
    *this = fresh;
    m_dirty = false;
    return 0;
}

}  // namespace vorn
