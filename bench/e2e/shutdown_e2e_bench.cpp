// Wall time to destroy a consumer that is logged in and subscribed against
// the loopback feed peer, driven through the C interface: each iteration
// builds a consumer, authenticates, connects, logs in and subscribes to the
// peer's default instruments with the timing paused, then times
// ZQConsumer_delete alone (every thread woken, stopped and joined, the
// session's sockets closed). Iterations count wall time (UseRealTime).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "e2e_ok.h"
#include "feed_peer/FeedPeer.h"
#include "feed_peer/PeerCrypto.h"
#include "quillora/quillora.h"

namespace {

void BM_LoggedInSubscribed_Delete(benchmark::State& state) {
    feed_peer::FeedPeerSettings settings;
    const feed_peer::OtpAccount account{"bench", "1", "bench-key",
                                        feed_peer::to_hex(feed_peer::random_bytes(64)), 0};
    settings.accounts.push_back(account);
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() /
        ("shutdown_e2e_bench." + std::to_string(static_cast<long>(::getpid())));
    std::filesystem::create_directories(work);
    feed_peer::FeedPeer peer(settings);
    ::setenv("QUILLORA_CA_FILE", peer.ca_file().c_str(), 1);
    if (!peer.start()) {
        state.SkipWithError("the feed peer did not start");
        return;
    }
    const std::string host = peer.auth_address();
    ErrorHandle* e = Error_new();
    std::int64_t counter = account.counter;
    for (auto _ : state) {
        state.PauseTiming();
        ZQConsumerHandle* h = ZQConsumer_new(0, 1);
        const std::string count = std::to_string(++counter);
        const bool good = h != nullptr &&
                          ok("authenticate",
                             ZQConsumer_authenticate(h, host.c_str(), account.user.c_str(),
                                                     account.serial.c_str(), account.key_id.c_str(),
                                                     account.key_hex.c_str(), count.c_str(),
                                                     work.string().c_str(), false, e),
                             e) &&
                          ok("connect", ZQConsumer_connect(h, e), e) &&
                          ok("log in", ZQConsumer_log_in_request_file(h, false, e), e) &&
                          ok("subscribe", ZQConsumer_subscribe(h, "1|", NO_SNAPSHOT, LIVE, e), e);
        state.ResumeTiming();
        if (h) ZQConsumer_delete(h);
        if (!good) {
            state.SkipWithError("the consumer did not log in and subscribe");
            break;
        }
    }
    Error_delete(e);
    peer.stop();
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
}
BENCHMARK(BM_LoggedInSubscribed_Delete)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
