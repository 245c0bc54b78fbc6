// vorn_HttpService: the application class of a long-running service that
// serves HTTP. It derives the service skeleton (Service2) and adds the
// service's identity (name, host, port, table, cluster) from options,
// configuration and environment; one acceptor and one route tree per
// listening port; registration and removal of routes; the framework routes
// ("/checkstatus", "/_/:command") on every port; the size of the worker pool
// that runs handlers off the loop; caller authentication against its
// configured users and realms; request keys, each thread's current request
// and the request hooks; the remote log shipper; its announcement in the v1
// registry and its graceful shut-down.
//
// Owns: its acceptors (with their connections), its route trees (with their
// route entries, released through cleanup()), the log shipper and the
// connection pool. Threads: constructed, listened and routed from the thread
// that sets it up, then from the loop's owner thread only (the route trees
// have no lock); set_thread_context, remove_thread_context and
// get_thread_context touch only the calling thread's slot and are called
// from any thread. Must not: be copied, or exist twice in one process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "vorn/http/vorn_HttpConnectionPool.h"
#include "vorn/http/vorn_HttpUtils.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/server/vorn_TcpServer3.h"
#include "vorn/server/vorn_UrlMap.h"
#include "vorn/service/vorn_Service2.h"
#include "vorn/text/vorn_HashMap.h"

namespace vorn {

class HttpAsyncHandler;
class HttpContext;
class HttpResponse2;
class HttpUrlHandler;
class HttpServerConnCreator;
class HXQA_HttpServerConnection;
class WuxLogger;

typedef UrlMap<HttpUrlHandler*> HttpUrlHandlerMap;

// The polling period of a graceful shut-down that waits for busy connections
// to drain.
constexpr int g_graceful_shutdown_poll_interval_milliseconds = 1000;

// Makes the per-request handler of a route; the caller owns the result.
typedef HttpAsyncHandler* (*HttpHandlerFactory)(const HttpContext& ctx, const std::string& route);

// How an application describes one route: its path pattern (":name"
// segments capture URL parameters), the realm of its Basic challenge, the
// factory of its per-request handlers, the authentication kinds it accepts
// (HttpAuthType bits, 0 for none) and its port (-1: the default port).
class HttpHandlerRegistration {
public:
    HttpHandlerRegistration(const std::string& route);
    HttpHandlerRegistration(const char* route);

    HttpHandlerRegistration& auth(HttpAuthType auth) {
        m_auth = auth;
        return *this;
    }
    HttpHandlerRegistration& realm(const std::string& realm) {
        m_realm = realm;
        return *this;
    }
    HttpHandlerRegistration& port(unsigned short port) {
        m_port = port;
        return *this;
    }
    HttpHandlerRegistration& factory(HttpHandlerFactory factory) {
        m_factory = factory;
        return *this;
    }

    const std::string& route() const { return m_route; }
    const std::string& realm() const { return m_realm; }
    HttpHandlerFactory factory() const { return m_factory; }
    unsigned short port() const { return static_cast<unsigned short>(m_port); }
    HttpAuthType auth() const { return m_auth; }
    bool use_default_port() const { return m_port == -1; }

    std::string m_route;
    std::string m_realm;
    HttpHandlerFactory m_factory = nullptr;
    HttpAuthType m_auth = HTTPAUTHTYPE_UNDEFINED;
    int32_t m_port = -1;
};

class HttpService : public Service2 {
public:
    typedef TcpServer3<HXQA_HttpServerConnection, HttpServerConnCreator> HttpServer;
    typedef HashMap<std::string, std::string> UserMap;
    typedef HashMap<std::string, std::set<std::string>> RealmUserMap;

    class Options : public Service2::Options {
    public:
        // The skeleton's options, started from the command line, logging to
        // "stderr" unless told otherwise.
        Options(int argc, char** argv);

        // Listen on the default port during the skeleton's start (true), or
        // leave it to the application (false).
        Options& open_port_during_init(bool open) {
            m_open_port = open;
            return *this;
        }
        bool open_port_during_init() const { return m_open_port; }
        // Ship also the requests that arrived with their own request key.
        Options& log_everything(bool everything) {
            m_log_everything = everything;
            return *this;
        }
        bool log_everything() const { return m_log_everything; }
        // The authentication kinds that "/_/shutdown" and "/_/connections"
        // demand of every caller; 0 (the default) serves them to loopback
        // peers only.
        Options& admin_auth(HttpAuthType auth) {
            m_admin_auth = auth;
            return *this;
        }
        HttpAuthType admin_auth() const { return m_admin_auth; }

    private:
        bool m_open_port = true;
        bool m_log_everything = false;
        HttpAuthType m_admin_auth = HTTPAUTHTYPE_UNDEFINED;
    };

    HttpService(const Options& options);
    HttpService(const std::string& name, int argc, char** argv, bool linux_enable_waitpid);
    // Acceptors (with their connections), then the route trees, the
    // request key, the polling timer and what is left of a shut-down.
    ~HttpService() override;

    // Graceful shut-down (vorn_HttpServiceShutdown.cpp).
    typedef std::vector<HttpServer*> ServerContainer;

    // One shut-down's ports: the primary drains before the secondaries are
    // closed. It does not own the acceptors; its lists shrink as they drain.
    // Loop thread only.
    class ShutdownContext {
    public:
        // The service whose shutdown_server() closes the ports.
        explicit ShutdownContext(HttpService* service);

        void add_primary(HttpServer* server);
        void add_secondary(HttpServer* server);
        // Closes and drains every primary.
        void shutdown_primaries();
        // The first call only: closes and drains every secondary.
        void shutdown_secondaries();
        // Whether every primary has drained, then (the secondaries closed
        // at the first such check) whether every secondary has.
        bool check_shutdown_complete();
        // Drops the acceptors that have no live connection; true when none
        // is left.
        static bool check_servers_shutdown(ServerContainer* container);

    private:
        HttpService* m_service;
        ServerContainer m_primaries;
        ServerContainer m_secondaries;
        bool m_secondaries_shutdown = false;
    };

    // Withdraws the service from the v1 registry (registration "v1" or
    // "all"), closes the primary port and its idle connections, lets busy
    // ones finish their response, then the secondary ports likewise; calls
    // on_shutdown_complete() once every connection has gone (at once for a
    // service without ports, or when the loop refuses the polling timer). A
    // second call withdraws again and logs an ERROR, nothing more.
    void graceful_shutdown();
    bool shutting_down() const { return m_graceful_shutdown; }
    // The period of the drain check (before the shut-down starts;
    // g_graceful_shutdown_poll_interval_milliseconds unless set).
    void shutdown_poll_interval_ms(unsigned ms) { m_shutdown_poll_ms = ms; }
    unsigned shutdown_poll_interval_ms() const { return m_shutdown_poll_ms; }
    // The longest a v1 registration or withdrawal may take in all (it
    // blocks the loop thread); past it, it fails as a transport error does.
    static constexpr unsigned DEFAULT_REGISTRY_DEADLINE_SEC = 15;
    void registry_deadline_sec(unsigned s) { m_registry_deadline_sec = s > 0 ? s : 1; }
    unsigned registry_deadline_sec() const { return m_registry_deadline_sec; }

protected:
    // The steps of a shut-down, for a service that drives its own: whether
    // every port has drained (then on_shutdown_complete() has run), the
    // polling timer's call (closure: the ShutdownContext, which it deletes
    // once complete), closing one acceptor and draining it, and draining its
    // connections (idle ones closed, busy ones marked to close after their
    // response). A null context is refused: false (ERROR logged), nothing
    // done. Loop thread only.
    bool check_shutdown_complete(ShutdownContext* ctx);
    void on_shutdown_timer(sys_time_t now, int msecs, void* closure);
    void shutdown_server(HttpServer* server);
    void drain_connections(HttpServer* server);

private:
    unsigned m_shutdown_poll_ms =
        static_cast<unsigned>(g_graceful_shutdown_poll_interval_milliseconds);
    unsigned m_registry_deadline_sec = DEFAULT_REGISTRY_DEADLINE_SEC;
    ShutdownContext* m_shutdown_context = nullptr;  // while a shut-down polls

public:
    // TERMINATE, SIGINT, SIGTERM and the shutdown route: graceful_shutdown().
    void on_terminate(const std::string& frm, const std::string& sub,
                      const std::string& body) override;
    void print_usage(std::ostream& out) override;

    // The default port.
    int listen();
    // Opens an acceptor on `port` with the framework routes and writes the
    // port actually bound back; 0 or an error number.
    int listen(unsigned short& port);
    // A further port; 0 or an error number.
    int add_server(unsigned short port);
    // The local port of the i-th acceptor, 0 when there is none.
    unsigned short port(std::size_t i) const;

    HttpUrlHandlerMap* handler_map() { return m_default_handler; }
    // The port's route tree, made empty when it has none yet.
    HttpUrlHandlerMap* handler_map(unsigned short port);

    // False (with an ERROR line) when the route is taken, or when the
    // registration's port is neither -1 nor 0 to 65535.
    bool register_handler(const HttpHandlerRegistration& reg, HttpHandlerFactory factory);
    bool register_handler(const HttpHandlerRegistration& reg) {
        return register_handler(reg, nullptr);
    }
    // Removes exactly the registered route (port -1: the default port) and
    // releases its entry; false (with an ERROR line) when the port or the
    // route is not there.
    bool unregister_handler(const std::string& route, int port = -1);

    // Request keys: seeds the generator once per init, then every call of
    // allocate_request_id (loop thread only) gives a new 16-character key.
    void seed_nrand();
    std::string allocate_request_id();

    // The calling thread's current request (for the log-line prefix).
    void set_thread_context(const HttpContext* ctx) const;
    void remove_thread_context(const HttpContext* ctx) const;
    static const HttpContext* get_thread_context();

    // Sets up the remote log shipper; an empty URL keeps the one there is.
    void enable_wux_logging(const std::string& url);

    // Caller authentication, loop thread only. Tries the registration's
    // kinds in turn: a signed ticket (HTTPAUTHTYPE_TERVANE_TICKET), Basic
    // credentials of a configured user of the registration's realm, then
    // anonymous; the request's principal records the first that succeeds
    // and the result is true (also for flags 0, principal untouched).
    // Otherwise the request is answered 401 "Not authorized" with one
    // challenge per offered kind in "WWW-Authenticate" (the ticket's first,
    // comma-joined) and the result is false; nothing is logged for a
    // refused credential. Passwords compare in constant time, and an empty
    // user name never passes. The service speaks plain HTTP: credentials and
    // tickets cross it in clear.
    bool set_principal(const HttpHandlerRegistration& reg, HttpContext& ctx);
    // The configured password of `user` ("USERS"), provided an empty realm
    // or a member of `realm` ("REALMS"); else null.
    const std::string* lookup_user(const std::string& realm, const std::string& user) const;

    const std::string& service_name() const { return m_service_name; }
    const std::string& registration_type() const { return m_registration_type; }
    const std::string& hostname() const { return m_hostname; }
    const std::string& hostport() const { return m_hostport; }
    const std::string& hostport_fully_qualified() const { return m_hostport_fully_qualified; }
    const std::string& username() const { return m_username; }
    const std::string& pid() const { return m_pid; }
    const std::string& table() const { return m_table; }
    const std::string& location() const { return m_location; }
    const std::string& cluster() const { return m_cluster; }
    unsigned cluster_num() const { return m_cluster_num; }
    unsigned short default_port() const { return m_default_port; }
    HttpConnectionPool& connection_pool() { return m_connection_pool; }
    WuxLogger* logger() const { return m_logger; }
    bool log_everything() const { return m_log_everything; }
    HttpAuthType admin_auth() const { return m_admin_auth; }
    const std::vector<HttpServer*>& servers() const { return m_servers; }
    std::size_t allocate_object_id() { return ++m_next_object_id; }

    // The process's service when it is an HttpService, else null.
    static HttpService* instance();

protected:
    int _initialize() override;
    int _cleanup() override;

public:
    // Request hooks, called on the loop thread by the server connection;
    // empty by default.
    virtual void on_begin_request(HttpContext& ctx);
    virtual void on_begin_response(HttpContext& ctx, HttpResponse2& rsp);
    virtual void on_end_response(HttpContext& ctx);
    virtual void on_end_request(HttpContext& ctx);
    // Every connection has drained: asks the loop to exit with 0.
    virtual void on_shutdown_complete();

    // The peer address (IPv4, host order) that decides whether the
    // shut-down and connection-dump routes are served: the socket's peer.
    virtual unsigned framework_peer_ip(const HttpContext& ctx) const;

private:
    void init(const Options& options);
    void construct_fields();
    // The thread-specific current request and the log-line hook; a key that
    // cannot be made ends the process.
    static void install_thread_context_key();
    static void remove_thread_context_key();

    std::string m_service_name;
    std::string m_registration_type;
    std::string m_hostname;
    std::string m_hostport;
    std::string m_hostport_fully_qualified;
    std::string m_username;
    std::string m_pid;
    std::string m_table;
    std::string m_location;
    std::string m_cluster;
    unsigned m_cluster_num = 0;
    WuxLogger* m_logger = nullptr;
    HttpUrlHandlerMap* m_default_handler = nullptr;
    HttpConnectionPool m_connection_pool;
    std::vector<HttpServer*> m_servers;
    HashMap<unsigned short, HttpUrlHandlerMap*> m_all_handlers;
    UserMap m_user_map;
    RealmUserMap m_realm_map;
    std::size_t m_next_object_id = 0;
    unsigned short m_default_port = 0;
    bool m_open_port = true;
    bool m_graceful_shutdown = false;
    bool m_log_everything = false;
    HttpAuthType m_admin_auth = HTTPAUTHTYPE_UNDEFINED;
    int m_setup_error = 0;  // an option init refused: start fails with it
    Selector2::Timer<HttpService> m_graceful_shutdown_timer;
    unsigned short m_seed[3] = {0, 0, 0};
    char m_service_hash[4] = {0, 0, 0, 0};
};

// The log-line hook: the calling thread's current request key and a blank.
std::ostream& http_handler_log_context(std::ostream& os);

}  // namespace vorn
