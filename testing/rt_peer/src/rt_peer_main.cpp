// rt_peer_server: the loopback record server, its token service and the
// router in one program, for programs built outside the tree
// (scripts/check-install.sh, docs/loopback_peers.md). Prints
// "ca_file <path>", "record 127.0.0.1:<port>" and "router 127.0.0.1:<port>"
// once all three listen. The record server's init message names the token
// service (field 8998), an HTTPS service on 127.0.0.1 whose certificate the
// CA file signs: a consumer that trusts it (QUILLORA_CA_FILE) logs in with a
// token, one that does not falls back to the Diffie-Hellman login. Either
// way the account is user "alice" with password "pw"; the server offers the
// service "SVC" and answers each WATCH with an image of field 1 =
// "hello <key>". The router asks each publisher that announces its service
// (SERVICE_ENABLE) for "ITEM.1" (WATCH, tag 7) and prints
// "router reply <key> <field 1>" for each reply under that tag. Runs until
// SIGTERM or SIGINT, or for --seconds (60).
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "rt_record_server.h"
#include "rt_router.h"
#include "rt_token_service.h"

namespace {

const int kWatchTag = 7;
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
    int seconds = 60;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);

    rt_peer::TokenAccount account;
    account.user = "alice";
    account.password = "pw";
    rt_peer::TokenService tokens(account);
    if (!tokens.start()) return 1;  // it said why
    rt_peer::LoginScript script;
    script.user = account.user;
    script.password = account.password;
    script.token_host = tokens.host();
    script.token = tokens.token();
    script.services = {"SVC"};
    script.default_service = "SVC";
    rt_peer::RecordServer server(script);
    rt_peer::RtRouter router;
    if (!server.start() || !router.ok()) {
        std::fprintf(stderr, "rt_peer_server: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("ca_file %s\nrecord %s\nrouter %s\n", tokens.ca_file().c_str(),
                server.host().c_str(), router.address().c_str());
    std::fflush(stdout);

    size_t server_seen = 0;
    size_t router_seen = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (g_stop == 0 && std::chrono::steady_clock::now() < end) {
        const std::vector<rt_peer::ReceivedFrame> frames = server.frames();
        for (; server_seen < frames.size(); ++server_seen) {
            const rt_peer::ReceivedFrame& f = frames[server_seen];
            if (f.type != 'Q' || !f.decoded ||
                f.request.type != vorn::RT_Request::REQUEST_TYPE_WATCH)
                continue;
            server.send_message(rt_peer::RecordServer::data_message(
                f.request.tag, f.request.key, true, {{1, "hello " + f.request.key}}));
        }
        for (; router_seen < router.frame_count(); ++router_seen) {
            const rt_peer::RouterFrame f = router.frame(router_seen);
            if (f.type != 'R' || !f.decoded) continue;
            if (f.key() == "SERVICE_ENABLE") {
                router.send_watch("SVC", "ITEM.1", kWatchTag, f.conn);
            } else if (f.msg.get_tag() == kWatchTag) {
                std::printf("router reply %s %s\n", f.key().c_str(), f.field(1).c_str());
                std::fflush(stdout);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}
