// vorn_HttpServiceDetail (private): the HTTP service's start-up decisions and
// its request-key generator as plain functions, so that each can be checked
// without a service (one per process): the default port from configuration,
// environment and options, the worker count, the service name, the cluster,
// a key sequence from given host, port, process id and second, the user and
// realm tables of caller authentication, the v1 registry's call, and the
// thread's current request slot. The state is the caller's; no lock. Must
// not: make anything secret with the key generator (the keys only name
// requests), or log a configured password.
#pragma once

#include <set>
#include <string>

#include "vorn/text/vorn_HashMap.h"

namespace vorn {

class ArgumentParser;
class ConfigFile;
class HttpContext;

namespace detail {

// The first "HXQA_PORT" value of the configuration, replaced by the
// environment's HXQA_PORT (or PORT when that is unset), replaced by "--port".
unsigned short resolve_default_port(const ConfigFile& config, const ArgumentParser& args);
// 0 when "--port" is absent or a port number (decimal digits, 0 to 65535);
// otherwise 22 with an ERROR line naming the value, which start refuses.
int check_port_option(const ArgumentParser& args);
// HXQA_THREADS (else 20), replaced by "--threads"; not a number gives 0.
unsigned resolve_worker_threads(const ArgumentParser& args);
// The base name of the application, less a trailing "_service" when
// something is left before it.
std::string service_name_from_app(const std::string& appname);
// The cluster number of *text; a number names its cluster text instead.
unsigned resolve_cluster(std::string* text);

// Seeds the 48-bit generator state and the 4-character key prefix from the
// MD5 digest of host, port, pid and second written one after the other.
void seed_request_keys(const std::string& host, unsigned short port, const std::string& pid,
                       long seconds, unsigned short seed[3], char hash[4]);

// Advances the generator one step; the key is the prefix and the six state
// bytes, least significant first, in upper-case hexadecimal.
std::string next_request_key(unsigned short seed[3], const char hash[4]);

// The v1 service registry. Its edit service: HXQA_DIRECTORY_EDIT_URL, else
// the production or staging registry by the host's system type; its
// services listing (for the testing hint): HXQA_SERVICES_V1_URL, else
// likewise.
std::string v1_edit_url();
std::string v1_services_url();
// Registration "v1" and "all" announce the service in the v1 registry.
bool registers_v1(const std::string& registration_type);
// Announces (active) or withdraws the service at `port`: a blocking GET on
// the calling thread, at most `deadline_sec` seconds in all. 0, the
// client's transport error or the status the registry answered; each
// failure is logged.
int register_v1(const std::string& name, const std::string& hostname, const std::string& table,
                unsigned cluster_num, unsigned short port, bool active, unsigned deadline_sec);
// Caller authentication's tables from the configuration, each emptied
// first; the first value for a name wins. Both read the container text form
// (text outside the outer parentheses ignored, parentheses nested inside
// belonging to the text). "USERS": "(user|password)" per value, escapes
// removed and both trimmed; values without a user name are skipped with one
// WARN (never a password). "REALMS": "(realm|[{user}{user}])" per value,
// escapes removed, the realm trimmed.
void load_users(const ConfigFile& config, HashMap<std::string, std::string>* users);
void load_realms(const ConfigFile& config, HashMap<std::string, std::set<std::string>>* realms);

// The calling thread's current request (the process's slot, which outlives
// any service): what HttpService::set_thread_context and
// remove_thread_context do, without the service. A pool handler's worker
// uses them, so that its task needs no lock (looking the service up takes
// vorn_global_lock_r, which a thread waiting for the pool may hold).
void set_thread_request(const HttpContext* ctx);
void clear_thread_request();

}  // namespace detail
}  // namespace vorn
