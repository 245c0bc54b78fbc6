// vorn_Directory: the records of the service directory (services, their
// deployments and running registrations, version sets, labels, machines),
// the service-platform configuration read from a JSON file, and the client
// operations that read, write, promote, search and erase them.
//
// Each record binds its members to JSON keys (JsonSerializable), so one
// reader and one writer move it to and from the directory's JSON. Mutators
// mark a record dirty; a successful directory read clears the flags and a
// write sends only what is dirty. The records are plain values without
// locks: one thread at a time per record. Every directory operation is a
// blocking call on the caller's thread (never the network thread): one
// request through a fresh pooled HttpClient, carrying the process's system
// ticket; 0 is success, otherwise the HTTP status, a transport code below
// 100, 22 for a refused name or malformed JSON, or the client's refusal.
#pragma once

#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "vorn/json/vorn_JsonReader.h"
#include "vorn/json/vorn_JsonSerializable.h"
#include "vorn/json/vorn_JsonWriter.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {

class HttpBody;

// 1 to 63 characters: a lower-case letter first, a lower-case letter or a
// digit last, lower-case letters, digits and '-' between.
bool valid_service_name(const std::string& name);

class HxqaServiceRegistrationList;

// One running instance of a deployment; its id is the host, then ":" and the
// port when the port is not 0.
class HxqaServiceRegistration : public JsonSerializable {
public:
    enum State : int {
        SERVER_STATE_UNDEFINED = 0,
        SERVER_STATE_INITIALIZING = 1,
        SERVER_STATE_READY = 2,
        SERVER_STATE_BUSY = 3,
        SERVER_STATE_UNREACHABLE = 4,
        SERVER_STATE_DEAD = 5,
    };

    HxqaServiceRegistration();

    const std::string& id() const { return m_id; }
    const std::string& host() const { return m_host; }
    const std::string& location() const { return m_location; }
    const std::string& cluster() const { return m_cluster; }
    const std::string& zone() const { return m_zone; }
    const std::string& user() const { return m_user; }
    const std::string& uri() const { return m_uri; }
    State state() const { return m_state; }
    int pid() const { return m_pid; }
    unsigned short port() const { return m_port; }
    bool dirty() const { return m_dirty; }

    // Each marks the registration dirty; host and port recompute the id.
    HxqaServiceRegistration& host(const std::string& h);
    HxqaServiceRegistration& location(const std::string& l);
    HxqaServiceRegistration& cluster(const std::string& c);
    HxqaServiceRegistration& zone(const std::string& z);
    HxqaServiceRegistration& user(const std::string& u);
    HxqaServiceRegistration& state(State s);
    HxqaServiceRegistration& pid(int p);
    HxqaServiceRegistration& port(unsigned short p);

private:
    friend class HxqaServiceRegistrationList;
    friend JsonReader& operator>>(JsonReader& reader, HxqaServiceRegistrationList& list);
    friend JsonWriter& operator<<(JsonWriter& writer, const HxqaServiceRegistrationList& list);
    void make_id();

    std::string m_id;
    std::string m_host;
    std::string m_location;
    std::string m_cluster;
    std::string m_zone;
    std::string m_user;
    std::string m_uri;
    State m_state;
    int m_pid;
    unsigned short m_port;
    bool m_dirty;
};

// The registrations of a deployment in insertion order; in JSON an object
// from registration id to registration.
class HxqaServiceRegistrationList {
public:
    typedef std::vector<HxqaServiceRegistration> Registrations;

    // Appends a copy completed with this machine's defaults (host name, id,
    // state ready, cluster letter as location): 0, or 22 with an ERROR line
    // for a registration on port 0, which is not added.
    int insert(const HxqaServiceRegistration& r);
    const Registrations& get() const { return m_registrations; }

private:
    friend JsonReader& operator>>(JsonReader& reader, HxqaServiceRegistrationList& list);
    friend JsonWriter& operator<<(JsonWriter& writer, const HxqaServiceRegistrationList& list);

    Registrations m_registrations;
};

// One deployment of a service.
class HxqaServiceDeployment : public JsonSerializable {
public:
    enum Type : int {
        TYPE_MANUAL = 0,
        TYPE_COMMAND_LINE = 1,
        TYPE_PREBUILD = 2,
        TYPE_PLATFORM = 3,
        TYPE_ONLINE = 4,
    };
    typedef HxqaServiceRegistrationList RegistrationList;
    typedef std::vector<std::string> Environment;
    typedef std::vector<std::string> Arguments;

    HxqaServiceDeployment();

    const std::string& id() const { return m_id; }
    const std::string& service() const { return m_service; }
    const std::string& version() const { return m_version; }
    const std::string& owner() const { return m_owner; }
    const std::string& path() const { return m_path; }
    const Environment& env() const { return m_env; }
    const Arguments& args() const { return m_args; }
    Type type() const { return m_type; }
    unsigned int scale() const { return m_scale; }
    unsigned int polling_timeout() const { return m_polling_timeout; }
    const RegistrationList& registrations() const { return m_registrations; }
    bool dirty() const { return m_dirty; }

    // Each marks the deployment dirty.
    HxqaServiceDeployment& env(const Environment& e);
    HxqaServiceDeployment& args(const Arguments& a);
    HxqaServiceDeployment& path(const std::string& p);
    HxqaServiceDeployment& scale(unsigned int s);
    RegistrationList& registrations() {
        m_dirty = true;
        return m_registrations;
    }

    // GET of the deployment (depth 6); replaces this record only on success.
    int read_from_directory(const std::string& service, const std::string& deployment);

private:
    friend class HxqaService;
    void bind_members();

    RegistrationList m_registrations;
    std::string m_id;
    std::string m_service;
    std::string m_version;
    std::string m_owner;
    std::string m_path;
    Environment m_env;
    Arguments m_args;
    unsigned int m_scale;
    Type m_type;
    unsigned int m_polling_timeout;
    bool m_dirty;
};

// A service and its deployments.
class HxqaService : public JsonSerializable {
public:
    enum Affinity : int { AFFINITY_NONE = 0, AFFINITY_WEAK = 1, AFFINITY_STRONG = 2 };
    enum Deployer : int {
        DEPLOYER_MANUAL = 0,
        DEPLOYER_VERSION_API = 1,
        DEPLOYER_ONLINE = 2,
        DEPLOYER_WEBDEPLOY = 3,
    };
    typedef HxqaServiceDeployment Deployment;
    typedef HxqaServiceDeployment::Type Type;
    typedef std::map<std::string, Deployment> DeploymentMap;
    typedef std::vector<std::string> Hostnames;
    typedef std::map<std::string, std::map<std::string, std::vector<std::string>>> Environments;

    HxqaService(const std::string& name);

    const std::string& name() const { return m_name; }
    const std::string& owner() const { return m_owner; }
    const std::string& notify() const { return m_notify; }
    const std::string& pool() const { return m_pool; }
    const std::string& source_location() const { return m_source; }
    const Environments& environments() const { return m_environments; }
    Affinity cluster_affinity() const { return m_cluster_affinity; }
    Deployer deployer() const { return m_deployer; }
    const Hostnames& hostnames() const { return m_hostnames; }
    bool dirty() const { return m_dirty; }
    bool deployments_dirty() const { return m_deployments_dirty; }

    // Each marks the service dirty.
    void set_owner(const std::string& s);
    void set_notify(const std::string& s);
    void set_pool(const std::string& s);
    void set_source_location(const std::string& s);
    void set_deployer(Deployer d);
    void set_cluster_affinity(Affinity a);
    void set_environments(const Environments& e);
    void add_hostname(const std::string& h);

    // Null when absent; the modifiable form marks the deployments dirty.
    const Deployment* find_deployment(const std::string& id) const;
    Deployment* find_deployment(const std::string& id);
    // Every deployment id in ascending order (the vector is emptied first).
    void get_deployment_ids(std::vector<std::string>* names) const;

    // The deployment under `id` (created when missing) with this version and
    // type, this service and the process user as owner. Without an id it is
    // the type's text, '-' and the version, or an MD5 digest of this
    // process and instant when the version is empty too (which then also
    // becomes the version).
    Deployment& insert_deployment(const std::string& id, Type type, const std::string& version);
    Deployment& insert_deployment(Type type, const std::string& version);
    Deployment& insert_deployment(Type type) { return insert_deployment(type, std::string()); }

    // GET of the service at `depth` from `host` (default: the directory host,
    // depth 5); replaces this record only on success.
    int read_from_directory(const std::string& host, int depth);
    int read_from_directory();
    // Bulk update of what is dirty; nothing is sent for a clean service.
    int write_to_directory(const std::string& host) const;
    int write_to_directory() const;
    // Reads the service (depth 2) from the non-production directory and PUTs
    // it, without deployments, to the production directory.
    int promote();

private:
    // The bulk-update body: a JSON array of path-and-query strings.
    void bulk_update_body(HttpBody& body) const;

    std::string m_name;
    std::string m_owner;
    std::string m_notify;
    std::string m_pool;
    std::string m_source;
    Affinity m_cluster_affinity;
    Deployer m_deployer;
    Hostnames m_hostnames;
    DeploymentMap m_deployments;
    Environments m_environments;
    bool m_dirty;
    bool m_deployments_dirty;
};

// The deployment of one application inside a version set.
struct HxqaVersionInfo : public JsonSerializable {
    HxqaVersionInfo();

    std::string deployment_id;
};

// Which deployment of each application belongs together; its id is an MD5
// digest of the applications and deployments unless set.
class HxqaVersionSet : public JsonSerializable {
public:
    typedef std::map<std::string, HxqaVersionInfo> ServiceMap;

    HxqaVersionSet(const std::string& id = std::string());

    // The id, computed first when empty.
    const std::string& id() const;
    void id(const std::string& i) { m_id = i; }

    void set_deployment(const std::string& service, const std::string& deploy_id);
    void append(const HxqaVersionSet& vs);
    const std::string* get_deployment(const std::string& serv) const;
    void services(std::vector<std::string>* dest) const;

    // GET of the set (depth 5) under its id; a non-empty `version_id` first
    // becomes the set's id, whatever the outcome. Replaces the applications
    // only on success.
    int read_from_directory(const std::string& version_id);
    // Bulk update of the set's JSON object under id().
    int write_to_directory() const;

private:
    mutable std::string m_id;
    ServiceMap m_service_map;
};

// A named stack of version sets of an application group; the current
// version set is the first entry of the list.
class HxqaLabel : public JsonSerializable {
public:
    typedef std::vector<std::string> VersionSets;

    // The application-group type of the overloads without one.
    static const char* const DEFAULT_TYPE;

    HxqaLabel(const std::string& label);

    const std::string& id() const { return m_label; }
    const std::string& parent() const { return m_parent; }
    const VersionSets& get_version_sets() const { return m_version_sets; }
    const std::string& version_set() const { return m_version_set; }
    long created() const { return m_created; }
    bool dirty() const { return m_dirty; }

    HxqaLabel& parent(const std::string& p);
    void add_version_set(const std::string& version_set_id);
    void remove_version_set(const std::string& version_set_id);
    // Empties the list, the current version set and the parent.
    void clear();

    int read_from_directory(const std::string& type);
    int read_from_directory();
    // Bulk update when dirty; an empty list is first removed with a DELETE.
    int write_to_directory(const std::string& type) const;
    int write_to_directory() const;

private:
    // Drops empty entries and makes the list and the current set agree.
    void normalize();

    VersionSets m_version_sets;
    std::string m_parent;
    std::string m_label;
    std::string m_version_set;
    long m_created;
    bool m_dirty;
};

// A machine of the platform.
class HxqaMachine : public JsonSerializable {
public:
    HxqaMachine(const std::string& host);

    const std::string& host() const { return m_host; }
    const std::string& cluster() const { return m_cluster; }
    const std::string& location() const { return m_location; }
    const std::string& zone() const { return m_zone; }
    const std::vector<std::string>& pools() const { return m_pools; }
    const std::vector<std::string>& valid_paths() const { return m_paths; }

    // GET of the machine (depth 5); changes the record only on success.
    int read_from_directory();

private:
    std::string m_host;
    std::string m_cluster;
    std::string m_location;
    std::string m_zone;
    std::vector<std::string> m_pools;
    std::vector<std::string> m_paths;
};

// The service-platform configuration of one service, read from a JSON file.
class HxqaPlatformConfig : public JsonSerializable {
public:
    typedef HxqaService::Environments Environments;
    typedef std::vector<std::string> ServiceList;

    struct Owners : public JsonSerializable {
        Owners();
        std::string admin_email;
        std::string notify_email;
        std::string page;
    };
    struct Dependencies : public JsonSerializable {
        Dependencies();
        ServiceList front_end;
        ServiceList back_end;
    };

    HxqaPlatformConfig();

    const std::string& name() const { return m_name; }
    const std::string& type() const { return m_type; }
    const std::string& pool() const { return m_pool; }
    const std::string& admin_email() const { return m_owners.admin_email; }
    const std::string& notify_email() const { return m_owners.notify_email; }
    const Environments& environments() const { return m_environments; }
    const std::string& source_location() const { return m_source_location; }
    const ServiceList& fe_dependencies() const { return m_dependencies.front_end; }
    const ServiceList& be_dependencies() const { return m_dependencies.back_end; }
    HxqaService::Deployer deployer() const { return m_deployer; }
    HxqaService::Affinity cluster_affinity() const { return m_cluster_affinity; }

    // 0; 2 when the file cannot be opened; -1 for malformed JSON. The record
    // changes only on success.
    int read_from_file(const std::string& filepath);
    void swap(HxqaPlatformConfig& other);
    // Pool, owner, notify, source, deployer, affinity and environments agree.
    bool operator==(const HxqaService& other) const;

private:
    std::string m_name;
    std::string m_type;
    std::string m_pool;
    std::string m_source_location;
    Environments m_environments;
    HxqaService::Deployer m_deployer;
    HxqaService::Affinity m_cluster_affinity;
    Owners m_owners;
    Dependencies m_dependencies;
};

// Text and JSON forms of the enums: the text of the value; reading takes
// one word, compared without regard to case, and always assigns (an unknown
// word gives the enum's fallback value). A JSON number is read as its text,
// so it never selects a value by number. vorn::to_string<E> and
// vorn::from_string<E> (vorn_StringUtils.h, included here) go through these.
std::ostream& operator<<(std::ostream& os, const HxqaServiceRegistration::State& v);
std::ostream& operator<<(std::ostream& os, const HxqaServiceDeployment::Type& v);
std::ostream& operator<<(std::ostream& os, const HxqaService::Affinity& v);
std::ostream& operator<<(std::ostream& os, const HxqaService::Deployer& v);
std::istream& operator>>(std::istream& is, HxqaServiceRegistration::State& v);
std::istream& operator>>(std::istream& is, HxqaServiceDeployment::Type& v);
std::istream& operator>>(std::istream& is, HxqaService::Affinity& v);
std::istream& operator>>(std::istream& is, HxqaService::Deployer& v);
JsonWriter& operator<<(JsonWriter& w, const HxqaServiceRegistration::State& v);
JsonWriter& operator<<(JsonWriter& w, const HxqaServiceDeployment::Type& v);
JsonWriter& operator<<(JsonWriter& w, const HxqaService::Affinity& v);
JsonWriter& operator<<(JsonWriter& w, const HxqaService::Deployer& v);
JsonReader& operator>>(JsonReader& r, HxqaServiceRegistration::State& v);
JsonReader& operator>>(JsonReader& r, HxqaServiceDeployment::Type& v);
JsonReader& operator>>(JsonReader& r, HxqaService::Affinity& v);
JsonReader& operator>>(JsonReader& r, HxqaService::Deployer& v);

// The registration list's JSON: an object from id to registration. Reading
// appends (null adds nothing); an entry without a host takes host and port
// from its "uri".
JsonReader& operator>>(JsonReader& reader, HxqaServiceRegistrationList& list);
JsonWriter& operator<<(JsonWriter& writer, const HxqaServiceRegistrationList& list);

// ---- hosts and paths --------------------------------------------------------

// HXQA_DIRECTORY_HOST when set (even empty); otherwise the production
// directory host on a production system, else the non-production one. The
// two built-in hosts are HXQA_DIRECTORY_PROD_HOST and
// HXQA_DIRECTORY_NONPROD_HOST when set and not empty (read once), else
// placeholders under ".invalid".
std::string hxqa_directory_host();
// HXQA_PUBSUB_HOST when set; otherwise the production or non-production
// publish/subscribe placeholder host.
std::string hxqa_pubsub_host();
// The directory host is the production directory host.
bool hxqa_is_prod_system();
const std::string& hxqa_directory_prod_host();
const std::string& hxqa_directory_nonprod_host();
// "/hxqa"
std::string hxqa_directory_namespace();
// "http://" + directory host + "/hxqa" + path
std::string hxqa_directory_url(const std::string& path);
// Before / after the last '/' of the path.
std::string hxqa_pathname(const std::string& path);
std::string hxqa_objectname(const std::string& path);

// ---- operations -------------------------------------------------------------

// GET below `object` with "_method=find" and param=val: the paths found.
int hxqa_directory_find(std::vector<std::string>* paths, const std::string& object,
                        const std::string& param, const std::string& val);
int erase_deployment_from_directory(const std::string& service, const std::string& deploy_id);
int erase_version_set_from_directory(const std::string& ver_set_id);
int erase_label_from_directory(const std::string& label, const std::string& type);
int erase_label_from_directory(const std::string& label);

// Reads the label (a missing one counts as empty), adds the version set on
// top and writes the label.
int push_version_set_to_label(const std::string& version_set_id, const std::string& label);
// Reads the label, removes the version set and writes the label.
int pop_version_set_from_label(const std::string& version_set_id, const std::string& label);
// The deployment of `app` that the label selects: the label's version sets
// from the last to the first, then its parents (at most ten); 404 with `d`
// empty when none names the application.
int hxqa_find_deployment(const std::string& app, const std::string& l, std::string* d);

}  // namespace vorn
