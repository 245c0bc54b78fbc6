// A client's side of an exchange with a server connection that runs on the
// test's own thread: sends pieces of a request stream with loop passes
// between them and collects what comes back, up to a byte count and, when a
// close is expected, the end of the stream. Loopback sockets only.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

namespace qv_test {

struct Heard {
    std::string bytes;
    bool eof = false;
};

// `pass()` runs one short pass of the server's loop. Without `expect_close`
// a few passes more follow the `want` bytes, to see that nothing else comes.
// Gives up after `limit`.
template <class Pass>
Heard loop_exchange(int fd, const std::vector<std::string>& pieces, size_t want, bool expect_close,
                    Pass pass, std::chrono::seconds limit = std::chrono::seconds(2)) {
    Heard h;
    char buf[8192];
    auto drain = [&] {
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n == 0) h.eof = true;
            if (n <= 0) return;
            h.bytes.append(buf, static_cast<size_t>(n));
        }
    };
    for (const std::string& piece : pieces) {
        EXPECT_EQ(static_cast<ssize_t>(piece.size()),
                  ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL));
        for (int i = 0; i < 3; ++i) pass();
        drain();
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!h.eof && (expect_close || h.bytes.size() < want) &&
           std::chrono::steady_clock::now() < until) {
        pass();
        drain();
    }
    for (int i = 0; i < 4 && !expect_close; ++i) {
        pass();
        drain();
    }
    return h;
}

}  // namespace qv_test
