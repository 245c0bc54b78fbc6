// The C feed client (examples/feed_c_client.c) run as a program against the
// loopback feed peer of this process: with --messages N it prints exactly N
// data messages, although one dispatch may run more of them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../cpp/tests/consumer/consumer_peer_fixture.h"

namespace {

using consumer_peer::ConsumerPeer;

#ifdef QV_FEED_C_CLIENT
// Runs the client with `args` after its path; its exit status and standard
// output.
std::pair<int, std::string> run_feed_c_client(const std::vector<std::string>& args) {
    std::vector<std::string> all = {QV_FEED_C_CLIENT};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (const std::string& arg : all) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {-1, ""};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return {-1, text};
    return {status, text};
}
#endif

}  // namespace

TEST(FeedCClient, MessagesOptionStopsAtThatNumber) {
#ifndef QV_FEED_C_CLIENT
    GTEST_SKIP() << "the examples are not built";
#else
    // Many updates a second over both topics: one dispatch runs a batch of
    // several messages.
    feed_peer::FeedPeerSettings settings = ConsumerPeer::default_settings();
    settings.bus.updates_per_second = 2000;
    ConsumerPeer cp(settings, 1);
    cp.destroy_consumer();
    std::filesystem::create_directories(std::filesystem::path(cp.dir()) / "etc");
    const consumer_peer::Account& a = cp.account();
    const std::string key_file = cp.dir() + "/login.key";
    std::ofstream(key_file) << a.key_hex << "\n";

    const auto [status, out] = run_feed_c_client({"--host",           cp.peer().auth_address(),
                                                  "--user",           a.user,
                                                  "--serial",         a.serial,
                                                  "--key-id",         a.key_id,
                                                  "--key-file",       key_file,
                                                  "--counter",        std::to_string(a.counter),
                                                  "--path",           cp.dir(),
                                                  "--seconds",        "20",
                                                  "--messages",       "3",
                                                  "1|FX|USD|EURUSD|", "1|FX|USD|GBPUSD|"});
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    std::istringstream lines(out);
    std::vector<std::string> printed;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("message ", 0) == 0) printed.push_back(line);
    ASSERT_EQ(printed.size(), 3u) << out;
    EXPECT_EQ(printed[2].rfind("message 3 ", 0), 0u) << printed[2];
    EXPECT_NE(out.find("\nreceived 3 data message(s)\n"), std::string::npos) << out;
#endif
}
