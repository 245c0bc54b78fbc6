// Runs the C consumer session (c_consumer_session.c) against the loopback
// feed peer started in this process: "collector" drives message callbacks
// and dispatch, "no-collector" direct polling of the data queues; the peer
// publishes in the encoding given second (mint by default). The
// session runs in a fresh working folder (its "etc/" receives the
// downloaded dictionary) and trusts the peer's test CA through
// QUILLORA_CA_FILE. Exits 0 when every check of the session held.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "c_consumer_session.h"
#include "feed_peer/FeedPeer.h"
#include "feed_peer/PeerCrypto.h"
#include "qv_test_util.h"

int main(int argc, char** argv) {
    feed_peer::FeedPeerSettings settings;
    const char* encoding = argc == 3 ? argv[2] : "mint";
    if (std::strcmp(encoding, "itermap") == 0)
        settings.bus.encoding = feed_peer::Encoding::ITERMAP;
    else if (std::strcmp(encoding, "msgt") == 0)
        settings.bus.encoding = feed_peer::Encoding::MSGT;
    else if (std::strcmp(encoding, "mint") != 0)
        argc = 0;
    if ((argc != 2 && argc != 3) ||
        (std::strcmp(argv[1], "collector") != 0 && std::strcmp(argv[1], "no-collector") != 0)) {
        std::fprintf(stderr, "usage: %s collector|no-collector [mint|itermap|msgt]\n", argv[0]);
        return 2;
    }
    const bool with_collector = std::strcmp(argv[1], "collector") == 0;
    settings.bus.updates_per_second = 200.0;
    // The session recovers one instrument: 150 records (RECOVERED_RECORDS).
    settings.bus.recovery_records_per_instrument = 150;
    feed_peer::OtpAccount account{"carol", "3", "c-key",
                                  feed_peer::to_hex(feed_peer::random_bytes(64)), 4};
    settings.accounts.push_back(account);
    feed_peer::FeedPeer peer(settings);
    if (!peer.start()) {
        std::fprintf(stderr, "the feed peer did not start\n");
        return 1;
    }

    qv_test::TempDir work;
    std::filesystem::create_directories(work.path() / "etc");
    const std::filesystem::path old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(work.path());
    int failures = 0;
    {
        qv_test::ScopedEnv ca("QUILLORA_CA_FILE", peer.ca_file());
        const std::string host = peer.auth_address();
        const std::string counter = std::to_string(account.counter);
        const std::string path = work.str();
        const CSessionAccount c_account = {
            host.c_str(),           account.user.c_str(),    account.serial.c_str(),
            account.key_id.c_str(), account.key_hex.c_str(), counter.c_str(),
            path.c_str(),           "1|FX|USD|EURUSD|",      "2|EQ|USD|ACME|"};
        failures = c_consumer_session(&c_account, with_collector ? 1 : 0);
    }
    std::filesystem::current_path(old_cwd);
    peer.stop();
    std::printf("%s %s: %d failed check(s)\n", argv[1], encoding, failures);
    return failures == 0 ? 0 : 1;
}
