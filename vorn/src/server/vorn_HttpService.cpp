// vorn_HttpService: the HTTP service's options, construction and start-up
// (identity, ports, worker pool, shipper), its listening ports with their
// acceptors and framework routes (announced in the v1 registry when asked),
// route registration and removal and its usage text. Runs on the thread
// that sets the service up and then on the loop's owner thread; the route
// trees have no lock. Must not: touch the route trees from a worker thread.
#include "vorn/server/vorn_HttpService.h"

#include <cstdlib>
#include <sstream>
#include <utility>

#include "vorn/loop/vorn_APCScheduler.h"
#include "vorn/proc/vorn_HostInfo.h"
#include "vorn/proc/vorn_Process.h"
#include "vorn/server/internal/vorn_HttpServiceDetail.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpServiceHandlers.h"
#include "vorn/server/vorn_HxqaHttpServerConnection.h"
#include "vorn/server/vorn_TcpServer3Impl.h"
#include "vorn/server/vorn_WuxLogger.h"
#include "vorn/sys/internal/vorn_sys_cloexec.h"
#include "vorn/sys/vorn_sys_addr.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_tcp.h"
#include "vorn/sys/vorn_sys_thread.h"

namespace vorn {

namespace {

// Starting value for the worker limit; HXQA_THREADS and then --threads replace it when present.
const unsigned kSvcDefaultWorkerThreads = 20;
// Placeholder domain of this deployment's hosts.
const char* const kSvcDomainSuffix = ".hosts.example";
const char* const kSvcNameSuffix = "_service";

// The constructors call this while initialising members, which works because the Service2 base is
// complete by then. A service without a selector of its own shares the default one, so the
// connection pool, the shutdown timer and the servers all end up on the same loop.
Selector2* svc_loop_of(const Service2& service) {
    Selector2* sel = service.get_selector();
    return sel != nullptr ? sel : Selector2::get_default();
}

template <class T>
std::string svc_text_of(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

}  // namespace

namespace detail {

// Each later source overwrites the earlier one: configuration, then environment, then --port. With
// none of them the result stays 0, which makes listen() take whatever port the system assigns.
unsigned short resolve_default_port(const ConfigFile& config, const ArgumentParser& args) {
    unsigned short port = 0;
    config.get("HXQA_PORT", &port);
    const char* env_port = std::getenv("HXQA_PORT");
    // PORT is consulted only when HXQA_PORT is absent from the environment. An HXQA_PORT that is
    // set but empty still counts as set, and atoi turns it into 0.
    if (env_port == nullptr) env_port = std::getenv("PORT");
    if (env_port != nullptr) port = static_cast<unsigned short>(std::atoi(env_port));
    args.get("--port", &port);
    return port;
}

// Looks at the option as text, because once it sits in a 16-bit port an out-of-range number can no
// longer be told from a valid one. A missing option is fine and returns 0.
int check_port_option(const ArgumentParser& args) {
    std::string text;
    if (!args.get("--port", &text)) return 0;
    unsigned long value = 0;
    // Five characters cap the value at 99999, so the sum below cannot overflow. "70000" passes the
    // digit test and fails the range test; "-1" fails at its first character; "000080" is refused
    // for its length.
    bool ok = !text.empty() && text.size() <= 5;
    for (char c : text) {
        ok = ok && c >= '0' && c <= '9';
        if (ok) value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (ok && value <= 65535) return 0;
    VORN_ERROR("--port " << text << " is not a port number (0 to 65535)");
    return SYS_ERROR_EINVAL;
}

unsigned resolve_worker_threads(const ArgumentParser& args) {
    unsigned threads = kSvcDefaultWorkerThreads;
    if (const char* env = std::getenv("HXQA_THREADS"))
        threads = static_cast<unsigned>(std::atoi(env));
    args.get("--threads", &threads);
    return threads;
}

// Turns an application name such as "echo_service" into "echo". The strict size comparison leaves
// a name that is exactly "_service" whole, so stripping the suffix never produces an empty name.
std::string service_name_from_app(const std::string& appname) {
    std::string name = get_basename(appname.c_str());
    const std::string suffix(kSvcNameSuffix);
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.erase(name.size() - suffix.size());
    return name;
}

// Takes the cluster as a number or a letter and may rewrite the caller's text. "2" returns 2 and
// the text becomes the printed form of that SystemCluster value; "b" returns 2 and the text stays
// "b". Any other text, including "0" and an empty string, returns 0 and is left as it was.
unsigned resolve_cluster(std::string* text) {
    // strtol stops at the first character that is not a digit, so "3x" counts as 3, while text
    // with no leading number gives 0 and falls through to the letters.
    const long num = std::strtol(text->c_str(), nullptr, 10);
    if (num != 0) {
        *text = svc_text_of(static_cast<SystemCluster>(num));
        return static_cast<unsigned>(num);
    }
    if (*text == "a" || *text == "A") return 1;
    if (*text == "b" || *text == "B") return 2;
    if (*text == "c" || *text == "C") return 3;
    if (*text == "d" || *text == "D") return 4;
    return 0;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Options

HttpService::Options::Options(int argc, char** argv) : Service2::Options(argc, argv) {
    command_line_start(true);
    default_logname("stderr");
}

// ---------------------------------------------------------------------------
// Registration record

HttpHandlerRegistration::HttpHandlerRegistration(const std::string& route) : m_route(route) {}
// Building a std::string from a null pointer is undefined, so a null route becomes an empty one.
HttpHandlerRegistration::HttpHandlerRegistration(const char* route)
    : m_route(route != nullptr ? route : "") {}

// ---------------------------------------------------------------------------
// Construction

HttpService::HttpService(const Options& options)
    : Service2(options),
      m_connection_pool(svc_loop_of(*this)),
      m_graceful_shutdown_timer(this, svc_loop_of(*this)) {
    init(options);
}

HttpService::HttpService(const std::string& name, int argc, char** argv, bool linux_enable_waitpid)
    : Service2(Options(argc, argv).appname(name).handle_waitpid(linux_enable_waitpid)),
      m_connection_pool(svc_loop_of(*this)),
      m_graceful_shutdown_timer(this, svc_loop_of(*this)) {
    // The Options given to the base was a temporary, so a second one is built for init(). It needs
    // the name again because init() derives the service name from it; the waitpid setting is left
    // out since init() does not read it.
    Options options(argc, argv);
    options.appname(name);
    init(options);
}

// Shared by both constructors, and its order matters: the default port must be known before its
// route tree is created, and the user name and registration type before the table gets its
// default.
void HttpService::init(const Options& options) {
    const ArgumentParser& args = options.args();

    // 1. Users and realms: read by caller authentication.
    detail::load_users(get_config(), &m_user_map);
    detail::load_realms(get_config(), &m_realm_map);

    // 2.
    m_logger = nullptr;
    m_next_object_id = 0;
    m_graceful_shutdown = false;
    for (char& c : m_service_hash) c = 0;

    // 3. Worker pool: 1 to 1000, anything else keeps the pool's maximum.
    unsigned threads = kSvcDefaultWorkerThreads;
    // Text that is not a number becomes 0 here, which is outside the accepted range. The --threads
    // option is read afterwards and so wins over the environment.
    if (const char* env = std::getenv("HXQA_THREADS"))
        threads = static_cast<unsigned>(std::atoi(env));
    args.get("--threads", &threads);
    svc_loop_of(*this)->get_apc_scheduler()->set_max_threads(threads);

    // 4.
    m_open_port = options.open_port_during_init();
    m_log_everything = options.log_everything();
    m_admin_auth = options.admin_auth();

    // 5. Default port: configuration, then environment, then the option.
    m_setup_error = detail::check_port_option(args);
    m_default_port = detail::resolve_default_port(get_config(), args);
    // Keeps a pointer to the tree itself, not its port number. When the port is 0, listen() later
    // files the same tree under the real port, and this pointer stays valid, along with the routes
    // already registered through it.
    m_default_handler = handler_map(m_default_port);

    // 6.
    set_stat_timer_interval(0);

    // 7. Identity.
    m_location = svc_text_of(get_system_location());
    m_hostname = sys_gethostname();
    // Both host:port texts hold just the host for now; listen() appends the port once the default
    // port is bound.
    m_hostport = m_hostname;
    m_hostport_fully_qualified = m_hostname + kSvcDomainSuffix;
    const char* user = std::getenv("USER");
    m_username = user != nullptr ? std::string(user) : sys_getusername();
    m_pid = std::to_string(sys_getpid());

    // 8.
    install_thread_context_key();

    // 9.
    std::string wux_url;
    if (const char* env = std::getenv("HXQA_WUX_URL")) wux_url = env;
    args.get("--wux", &wux_url);
    enable_wux_logging(wux_url);

    // 10.
    m_service_name.clear();
    args.get("--service", &m_service_name);
    if (m_service_name.empty()) m_service_name = detail::service_name_from_app(options.appname());

    // 11, 12.
    m_registration_type = "none";
    args.get("--register", &m_registration_type);
    m_table.clear();
    args.get("--table", &m_table);
    // The user name stands in only when the service is going to register; with "none" the table
    // stays empty.
    if (m_table.empty() && m_registration_type != "none") m_table = m_username;

    // 13.
    m_cluster = svc_text_of(get_system_cluster());
    // The host's own cluster is the starting text, and --cluster replaces it before the number is
    // worked out.
    args.get("--cluster", &m_cluster);
    m_cluster_num = detail::resolve_cluster(&m_cluster);

    // 14.
    seed_nrand();
}

// Gives null when there is no default service or when it is not an HttpService, so callers have to
// check the result.
HttpService* HttpService::instance() { return dynamic_cast<HttpService*>(Service2::get_default()); }

// ---------------------------------------------------------------------------
// Start

int HttpService::_initialize() {
    if (m_setup_error != 0) return m_setup_error;  // logged when it was found
    // When opening during initialisation is switched off, start-up succeeds with no port open, and
    // listen() has to be called separately.
    return m_open_port ? listen() : 0;
}

void HttpService::on_begin_request(HttpContext&) {}
void HttpService::on_begin_response(HttpContext&, HttpResponse2&) {}
void HttpService::on_end_response(HttpContext&) {}
void HttpService::on_end_request(HttpContext&) {}

// Returns 0 when the context has no connection.
unsigned HttpService::framework_peer_ip(const HttpContext& ctx) const {
    const HXQA_HttpServerConnection* conn = ctx.impl()->m_conn;
    return conn != nullptr ? conn->peer_ip() : 0;
}

// ---------------------------------------------------------------------------
// Listening

int HttpService::listen() {
    // A copy is passed because the overload writes the bound port back into its argument; that
    // overload updates m_default_port itself.
    unsigned short port = m_default_port;
    return listen(port);
}

// Takes the port by value, so a caller passing 0 does not get the assigned number back here;
// port(i) reports it.
int HttpService::add_server(unsigned short port) { return listen(port); }

// Servers are indexed in the order in which their listen() calls succeeded; an index past the end
// gives 0.
unsigned short HttpService::port(std::size_t i) const {
    return i < m_servers.size() ? m_servers[i]->local_port() : 0;
}

// On success the argument holds the port really in use, which differs from the one passed in when
// that was 0. The tree for the requested port is created first if needed, and it remains in
// m_all_handlers even when opening fails.
int HttpService::listen(unsigned short& port) {
    // Both values are taken now because port is overwritten further down. With a default of 0 that
    // the system binds to 40000, for_default is true and requested is 0, so the tree moves from
    // key 0 to 40000 and 40000 becomes the default port.
    const bool for_default = port == m_default_port;
    const unsigned short requested = port;
    HttpUrlHandlerMap* map = handler_map(port);

    // The socket first: the creator hands the bound port to its connections.
    sys_socket_t sock = SYS_INVALID_SOCKET;
    // Close-on-exec keeps programs started by this process from inheriting the listening socket
    // and holding the port.
    int rc = sys_tcp_server_open(&sock, port, true, 0, 0, 0, SYS_CLOSE_ON_EXEC);
    if (rc != 0) {
        VORN_ERROR("Failed to open server on port " << port << ". e = " << rc);
        VORN_ERROR("Unable to listen on port: " << port << " err: " << rc);
        return rc;
    }
    unsigned local_ip = 0;
    unsigned short bound = port;
    // For port 0 only the socket knows the number the system chose. If it cannot be read, the
    // requested port is used instead.
    if (sys_getsockname(sock, &local_ip, &bound) != 0) bound = port;

    // The unique_ptr destroys the server on the error returns below, until release() hands it to
    // m_servers.
    std::unique_ptr<HttpServer> server(
        new HttpServer(new HttpServerConnCreator(this, map, bound), svc_loop_of(*this), 1));
    server->set_multiple_accept(true);
    rc = server->open(sock);
    if (rc != 0) {
        VORN_ERROR("Unable to listen on port: " << port << " err: " << rc);
        return rc;
    }

    port = server->local_port();
    // Refiles the same tree under its real port, so lookups by that number find the routes
    // registered beforehand. Freeing key 0 also lets a later listen on port 0 start with a tree of
    // its own.
    if (requested == 0 && port != 0) {
        m_all_handlers.erase(requested);
        m_all_handlers[port] = map;
    }
    VORN_INFO("HTTP Server listening at port: " << port);

    // Only the default port changes the host:port texts and is announced to the registry;
    // additional ports skip all of this.
    if (for_default) {
        m_default_port = port;
        m_hostport += ":" + std::to_string(port);
        m_hostport_fully_qualified += ":" + std::to_string(port);
        // A service the registry refuses does not listen.
        const bool registers = detail::registers_v1(m_registration_type);
        if (registers) {
            rc = detail::register_v1(m_service_name, m_hostname, m_table, m_cluster_num, port, true,
                                     m_registry_deadline_sec);
            if (rc != 0) return rc;
        }
        VORN_INFO("Following urls can be used for testing:");
        if (Logger::pass_minimum_log_setting_p(VORN_LOG_ALL)) {
            VORN_LOG(VORN_LOG_RAW, "    http://localhost:" << port << "/\n");
            VORN_LOG(VORN_LOG_RAW, "    http://" << m_hostname << ":" << port << "/\n");
            if (registers)
                VORN_LOG(VORN_LOG_RAW, "    " << detail::v1_services_url() << m_table << "/service/"
                                              << m_service_name << "?homecluster=" << m_cluster_num
                                              << "\n");
        }
    }
    m_servers.push_back(server.release());

    // The framework routes are added to each port that listens. This must follow the refiling
    // above, since register_handler() looks the tree up by the final port. If the application
    // already holds one of these paths on the port, its handler stays, an error is logged and
    // listen() still returns 0.
    HttpHandlerRegistration framework("/_/:command");
    framework.factory(&hxqa_handler_factory<FrameworkHandler>).port(port);
    register_handler(framework);
    HttpHandlerRegistration checkstatus("/checkstatus");
    checkstatus.factory(&hxqa_handler_factory<FrameworkHandler>).port(port);
    register_handler(checkstatus);
    return 0;
}

// ---------------------------------------------------------------------------
// Routes

HttpUrlHandlerMap* HttpService::handler_map(unsigned short port) {
    // The reference points into the map, so storing through it fills the slot. The result is never
    // null, and merely asking for a port creates its tree, whether or not anything listens there.
    HttpUrlHandlerMap*& map = m_all_handlers[port];
    if (map == nullptr) map = new HttpUrlHandlerMap();
    return map;
}

namespace {

// A TCP port, as a registration or removal names it apart from -1 (the
// default port): cutting a larger value to 16 bits would name another port.
bool svc_is_tcp_port(int port) { return port >= 0 && port <= 65535; }

}  // namespace

// Returns false, leaving the existing handler in place, when the path is already taken in that
// port's tree, and also for a port outside 0 to 65535. Without an explicit port the route goes to
// the default tree, which works both before and after listen().
bool HttpService::register_handler(const HttpHandlerRegistration& reg, HttpHandlerFactory factory) {
    if (!reg.use_default_port() && !svc_is_tcp_port(reg.m_port)) {
        VORN_ERROR("invalid port for path: " << reg.m_route << " port: " << reg.m_port);
        return false;
    }
    HttpUrlHandlerMap* map = reg.use_default_port() ? m_default_handler : handler_map(reg.port());
    FactoryHandler* entry = new FactoryHandler(this, reg, factory);
    std::pair<HttpUrlHandlerMap::iterator, bool> res = map->insert(reg.m_route, entry);
    VORN_DEB_SUBJ(DEB_TRACE, "HttpService",
                  "register_handler() "
                      << " route: " << reg.m_route << " port: " << reg.m_port
                      << " auth: " << reg.m_auth << " success=" << (res.second ? 1 : 0)
                      << " itr.path()='" << res.first.node()->path() << "'"
                      << " new_contoller_addr=" << static_cast<const void*>(entry) << " name='"
                      << entry->name() << "'");
    if (!res.second) {
        VORN_ERROR("handler already located at path: " << reg.m_route);
        // The refused entry is in no tree, so it is let go here, after the trace above has read
        // its name.
        entry->cleanup();
    }
    return res.second;
}

// A port of -1 means the default tree. The port is looked up with find() instead of handler_map(),
// so that a removal for an unknown port fails without creating an empty tree.
bool HttpService::unregister_handler(const std::string& route, int port) {
    HttpUrlHandlerMap* map = m_default_handler;
    if (port != -1) {
        auto it = svc_is_tcp_port(port) ? m_all_handlers.find(static_cast<unsigned short>(port))
                                        : m_all_handlers.end();
        if (it == m_all_handlers.end()) {
            VORN_ERROR("no map for path: " << route << " port: " << port);
            return false;
        }
        map = it->second;
    }
    HttpUrlHandlerMap::iterator found = map->find(route);
    // Only the route's own node: a path that reaches an entry by a wildcard
    // or as a deeper path must not drop that entry.
    std::vector<std::string> segments = detail::split_url_path(route);
    // The tree keeps one key for a wildcard whatever its name, so "/users/:id" and "/users/:name"
    // lead to the same node and either can remove it.
    for (std::string& s : segments)
        if (s[0] == ':') s = detail::url_wildcard_key();
    // Rebuilds the path in the form the node reports: segments "a" and "b" give "/a/b", and a
    // route without segments gives "/".
    std::string own_path = "/";
    for (std::size_t i = 0; i < segments.size(); ++i) own_path += (i == 0 ? "" : "/") + segments[i];
    // find() may match more loosely than removal allows: with "/users/:id" registered, "/users/42"
    // can reach its node, but that node's path holds the wildcard key instead of "42", so the
    // removal is refused. Letter case is ignored in the comparison.
    if (found == map->end() || !equal_ci()(found.node()->path(), own_path)) {
        VORN_ERROR("no handler for " << route);
        return false;
    }
    // The pointer is saved first because the iterator must not be used once its node has been
    // erased.
    HttpUrlHandler* entry = *found;
    VORN_DEB_SUBJ(DEB_TRACE, "HttpService",
                  "unregister_handler():"
                      << " lookup_path='" << route << "'"
                      << " itr.path()='" << found.node()->path() << "'"
                      << " handler_address=" << static_cast<const void*>(entry));
    // Taken out of the tree before it is deleted, so the tree never holds a pointer to a destroyed
    // handler.
    map->erase(route);
    // Through its virtual destructor, whoever made it: a route entry of
    // register_handler, or a handler the application put into handler_map().
    delete entry;
    return true;
}

// ---------------------------------------------------------------------------
// Usage

void HttpService::print_usage(std::ostream& out) {
    // The base class prints its own options first, and the HTTP ones follow in the same list.
    Service2::print_usage(out);
    out << "    --port     [port]      Http Server port, defaults to ephemeral\n"
        << "    --register [v1|v2|all] Registers service to v1/v2 framework\n"
        << "    --table    [table]     Table for registration, defaults to $USER\n"
        << "    --cluster  [cluster]   A or 1, B or 2, C or 3, or any string\n"
        << "    --threads  [count]     Maximum number of worker threads to use\n"
        << "    --wux      [url]       wux logging url http://[host]/[idx]/[type]\n"
        << "                           e.g. http://wux.logs.example/requests/http?latency=5\n"
        << "                           Supported Query Args\n"
        << "                             latency - max seconds that msgs spend in a queue\n"
        << "                             everything - set to true to log all messages\n"
        << "\n"
        << "WUX test logs portal: http://wux-viewer.logs.example/\n";
}

}  // namespace vorn
