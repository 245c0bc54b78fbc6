// vorn_HttpServiceShutdown: the HTTP service's announcement in the v1
// registry and its withdrawal, the graceful shut-down (primary port closed
// and drained first, then the other ports, a polling timer while busy
// connections finish their response), the termination hook that starts it,
// the clean-up step of the skeleton's stop and the destructor.
//
// Owns: the shut-down context while a shut-down polls. Threads: the
// service's loop thread (termination hook, polling timer, acceptors and
// connections); the registry call blocks that thread for its exchange.
// Must not: cut off a response already begun (busy connections close after
// it), or leave a shut-down with nothing to wait for hanging.
#include <cstddef>
#include <ctime>
#include <vector>

#include "vorn/http/vorn_HttpClient3.h"
#include "vorn/http/vorn_HttpQueryMap.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpResponse2.h"
#include "vorn/proc/vorn_HostInfo.h"
#include "vorn/server/internal/vorn_HttpServiceDetail.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_HxqaHttpServerConnection.h"
#include "vorn/server/vorn_TcpServer3Impl.h"
#include "vorn/server/vorn_WuxLogger.h"
#include "vorn/sys/vorn_sys_errno.h"

namespace vorn {

namespace {

// Placeholder hosts: deployments name theirs through the environment.
const char kShutProdEditUrl[] = "http://registry.prod.invalid:81/config/editservice";
const char kShutStagingEditUrl[] = "http://registry.staging.invalid:81/config/editservice";
const char kShutProdServicesUrl[] = "http://registry.prod.invalid/services/v1/";
const char kShutStagingServicesUrl[] = "http://registry.staging.invalid/services/v1/";
const unsigned kShutRegistryInactivitySec = 15;
// Only the status is read: an answer past this is no registry's.
const size_t kShutRegistryMaxAnswerBytes = 1024 * 1024;

std::string shut_env_or(const char* name, const char* prod, const char* staging) {
    if (const char* env = std::getenv(name)) return env;
    return get_system_type() == SYSTEM_TYPE_PROD ? prod : staging;
}

// Connections still open, or still flushing their last response.
std::size_t shut_live_connections(HttpService::HttpServer* server) {
    std::size_t live = 0;
    for (HXQA_HttpServerConnection* conn : *server)
        if (conn->state() != TcpConnection2::DEAD) ++live;
    return live;
}

// A route tree's entries are released, then the tree is made empty.
void shut_release_entries(HttpUrlHandlerMap* map) {
    for (HttpUrlHandler*& entry : *map)
        if (entry != nullptr) entry->cleanup();
    map->clear();
}

}  // namespace

// ---------------------------------------------------------------------------
// The v1 registry

namespace detail {

std::string v1_edit_url() {
    return shut_env_or("HXQA_DIRECTORY_EDIT_URL", kShutProdEditUrl, kShutStagingEditUrl);
}

std::string v1_services_url() {
    return shut_env_or("HXQA_SERVICES_V1_URL", kShutProdServicesUrl, kShutStagingServicesUrl);
}

bool registers_v1(const std::string& registration_type) {
    return registration_type == "v1" || registration_type == "all";
}

int register_v1(const std::string& name, const std::string& hostname, const std::string& table,
                unsigned cluster_num, unsigned short port, bool active, unsigned deadline_sec) {
    const std::string url = "/" + table + "/service/" + name;
    HttpRequest2 request(v1_edit_url());
    request.query_map()
        .set("URL", url)
        .set("AUTH", 0)
        .set("CLUSTERAFFINITY", 2)
        .set("HOSTNAME", hostname)
        .set("REWRITETOURL", "/")
        .set("PORT", static_cast<unsigned>(port))
        .set("STATUS", active ? 2 : 3)
        .set("CLUSTER", cluster_num)
        .set("TIMESTAMP", static_cast<long>(std::time(nullptr)))
        .set("CTIMEOUT", 5000)
        .set("RTIMEOUT", 60000)
        .set("OWNER", "hxqa")
        .set("TESTURL", "http://[hostname]:[port]/checkstatus")
        .set("TESTTIMEOUT", 5000)
        .set("NOUSERSERIALPREF", 0)
        .set("HTTPRESPONSECACHING", 0)
        .set("PLATFORM", "DROVA");

    // A registry that trickles its answer must not hold the loop: the whole
    // exchange has a deadline, each wait at most the inactivity limit.
    HttpClient3 client;
    client.set_exchange_deadline(deadline_sec);
    client.set_max_response_size(kShutRegistryMaxAnswerBytes);
    HttpResponse2 response;
    const int rc = client.send_request(
        response, request,
        static_cast<int>(std::min<unsigned>(deadline_sec, kShutRegistryInactivitySec)));
    if (rc == SYS_ERROR_E2BIG)
        VORN_ERROR("answer from " << request.url().host() << " exceeds the limit of "
                                  << kShutRegistryMaxAnswerBytes << " bytes");
    if (rc != 0) {
        VORN_ERROR("error registering service " << name << " err: " << rc);
        return rc;
    }
    const int status = static_cast<int>(response.status());
    if (status != 200) {
        VORN_ERROR("Error in de/registration service " << name << "status: " << status);
        return status;
    }
    VORN_INFO("v1 " << (active ? "" : "de") << "registration for service: " << name
                    << " url: " << url << " table: " << table << " port: " << port);
    return 0;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The shut-down context, made for one shut-down and deleted when it
// completes.

HttpService::ShutdownContext::ShutdownContext(HttpService* service) : m_service(service) {}

void HttpService::ShutdownContext::add_primary(HttpServer* server) {
    VORN_INFO("adding primary server port: " << server->local_port());
    m_primaries.push_back(server);
}

void HttpService::ShutdownContext::add_secondary(HttpServer* server) {
    VORN_INFO("adding secondary server port: " << server->local_port());
    m_secondaries.push_back(server);
}

void HttpService::ShutdownContext::shutdown_primaries() {
    VORN_INFO("shutting down primary ports");
    for (HttpServer* server : m_primaries) m_service->shutdown_server(server);
}

void HttpService::ShutdownContext::shutdown_secondaries() {
    if (m_secondaries_shutdown) return;
    m_secondaries_shutdown = true;
    VORN_INFO("shutting down secondary ports");
    for (HttpServer* server : m_secondaries) m_service->shutdown_server(server);
}

bool HttpService::ShutdownContext::check_shutdown_complete() {
    VORN_INFO("checking primaries");
    if (!check_servers_shutdown(&m_primaries)) return false;
    VORN_INFO("primaries complete - checking secondaries");
    shutdown_secondaries();
    return check_servers_shutdown(&m_secondaries);
}

bool HttpService::ShutdownContext::check_servers_shutdown(ServerContainer* container) {
    for (auto it = container->begin(); it != container->end();) {
        const std::size_t live = shut_live_connections(*it);
        VORN_INFO("server on port " << (*it)->local_port() << " has " << live
                                    << " outstanding connections");
        if (live != 0) {
            ++it;
            continue;
        }
        VORN_INFO("before erase");
        it = container->erase(it);
        VORN_INFO("after erase");
    }
    return container->empty();
}

// ---------------------------------------------------------------------------
// Graceful shut-down

void HttpService::on_terminate(const std::string& frm, const std::string& sub,
                               const std::string& body) {
    VORN_INFO("terminate f: " << frm << " s: " << sub << " b: " << body);
    graceful_shutdown();
}

void HttpService::graceful_shutdown() {
    if (detail::registers_v1(m_registration_type) && !m_servers.empty())
        detail::register_v1(m_service_name, m_hostname, m_table, m_cluster_num,
                            m_servers.front()->local_port(), false, m_registry_deadline_sec);
    if (m_graceful_shutdown) {
        VORN_ERROR("application should only call graceful_shutdown() once");
        return;
    }
    m_graceful_shutdown = true;
    if (m_servers.empty()) {
        // Nothing to drain: a termination must still end the service.
        VORN_INFO("no server ports to drain");
        on_shutdown_complete();
        return;
    }

    ShutdownContext* ctx = new ShutdownContext(this);
    ctx->add_primary(m_servers.front());
    for (std::size_t i = 1; i < m_servers.size(); ++i) ctx->add_secondary(m_servers[i]);
    ctx->shutdown_primaries();
    if (check_shutdown_complete(ctx)) {
        delete ctx;
        return;
    }

    VORN_INFO("waiting for connections to drain; setting graceful shutdown timer");
    m_shutdown_context = ctx;
    const int rc = m_graceful_shutdown_timer.set(static_cast<int>(m_shutdown_poll_ms),
                                                 &HttpService::on_shutdown_timer, ctx);
    if (rc != 0) {
        // Nothing would poll again: finish now rather than hang.
        VORN_ERROR("unable to set the graceful shutdown timer err: " << rc);
        m_shutdown_context = nullptr;
        delete ctx;
        on_shutdown_complete();
    }
}

bool HttpService::check_shutdown_complete(ShutdownContext* ctx) {
    if (ctx == nullptr) {
        // A subclass may drive these steps: a missing context is refused,
        // not followed.
        VORN_ERROR("check_shutdown_complete() without a shutdown context");
        return false;
    }
    VORN_INFO("HttpService::check_shutdown_complete()");
    if (ctx->check_shutdown_complete()) {
        VORN_INFO("shutdown complete - firing on_shutdown_complete()");
        on_shutdown_complete();
        return true;
    }
    VORN_INFO("check_shutdown_complete(): waiting for connections to drain");
    return false;
}

void HttpService::on_shutdown_timer(sys_time_t, int, void* closure) {
    ShutdownContext* ctx = static_cast<ShutdownContext*>(closure);
    if (ctx == nullptr) {
        VORN_ERROR("on_shutdown_timer() without a shutdown context");
        return;
    }
    VORN_INFO("HttpService::on_shutdown_timer()");
    if (!check_shutdown_complete(ctx)) return;
    VORN_INFO("framework graceful shutdown complete, clearing shutdown timer");
    m_graceful_shutdown_timer.clear(nullptr);
    delete ctx;
    if (m_shutdown_context == ctx) m_shutdown_context = nullptr;
}

void HttpService::shutdown_server(HttpServer* server) {
    const unsigned short port = server->local_port();
    VORN_INFO("shutting down server on port: " << port);
    VORN_INFO("shutdown step 1 port " << port << " -- closing server");
    server->close();
    VORN_INFO("shutdown step 1 port " << port << " -- closing server complete");
    VORN_INFO("shutdown step 2 port " << port << " -- draining connections");
    drain_connections(server);
    VORN_INFO("shutdown step 2 port " << port << " -- draining connections complete");
}

void HttpService::drain_connections(HttpServer* server) {
    // Closing only marks a connection for the acceptor's deletion timer,
    // but the list is copied all the same.
    const std::vector<HXQA_HttpServerConnection*> conns(server->begin(), server->end());
    std::size_t number = 0;
    for (HXQA_HttpServerConnection* conn : conns) {
        const bool busy = conn->request_outstanding();
        const HttpContext* current = conn->current_request();
        VORN_INFO("server port " << server->local_port() << " connection #" << ++number
                                 << " request outstanding? " << (busy ? 1 : 0) << " url: "
                                 << (current != nullptr ? current->request().url().path()
                                                        : std::string("<null>")));
        if (busy) {
            VORN_INFO("marking connection for close once response is sent");
            conn->set_shutdown();
        } else {
            VORN_INFO("closing idle connection");
            if (conn->state() != TcpConnection2::DEAD) conn->close(0);
        }
    }
}

void HttpService::on_shutdown_complete() {
    VORN_INFO("HttpServer::on_shutdown_complete() - calling this->exit(0)");
    exit(0);
}

// ---------------------------------------------------------------------------
// Clean-up and destruction

int HttpService::_cleanup() {
    for (auto& entry : m_all_handlers) shut_release_entries(entry.second);
    for (HttpServer* server : m_servers) server->close();
    delete m_logger;  // sends what it still holds
    m_logger = nullptr;
    m_log_everything = false;
    return 0;
}

HttpService::~HttpService() {
    for (HttpServer* server : m_servers) delete server;
    m_servers.clear();
    // Empty after the skeleton's stop; entries left when it never ran are
    // released here.
    for (auto& entry : m_all_handlers) {
        shut_release_entries(entry.second);
        delete entry.second;
    }
    m_all_handlers.clear();
    m_default_handler = nullptr;
    m_default_port = 0;
    remove_thread_context_key();
    m_graceful_shutdown_timer.clear(nullptr);
    delete m_shutdown_context;
    m_shutdown_context = nullptr;
    delete m_logger;
    m_logger = nullptr;
}

}  // namespace vorn
