// Helpers for the first-generation publisher's tests: a publisher whose
// handlers record what reached them and answer as the test tells them, a
// loopback router it is connected to, and a dispatch loop that polls the
// publisher's socket with a time limit instead of sleeping.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "rt_router.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rtclients/vorn_RT_Publisher.h"

namespace rt_pub1_test {

// Records every request and cancel; handle_request answers through
// `on_request` when set, else returns `result`.
class ProbePublisher : public vorn::RT_Publisher {
public:
    int handle_request(const vorn::RT_Request& req, bool* complete) override {
        requests.push_back(req);
        if (on_request) return on_request(req, complete);
        return result;
    }
    void on_cancel(const vorn::RT_Request& req) override { cancels.push_back(req); }

    std::vector<vorn::RT_Request> requests;
    std::vector<vorn::RT_Request> cancels;
    std::function<int(const vorn::RT_Request&, bool*)> on_request;
    int result = 0;
};

// Waits (at most `timeout_ms`) for the publisher's socket to be readable,
// then dispatches once; the result of dispatch_requests, or 110 when
// nothing came.
inline int dispatch_once(vorn::RT_Publisher& pub, int timeout_ms = 2000) {
    int fd = -1;
    bool pending = false;
    pub.getFD(&fd, &pending);
    pollfd p = {fd, POLLIN, 0};
    if (fd < 0 || ::poll(&p, 1, timeout_ms) <= 0) return 110;
    bool complete = false;
    return pub.dispatch_requests(&complete);
}

// Dispatches until `done()` holds; false when an error or 2 s pass first.
inline bool dispatch_until(vorn::RT_Publisher& pub, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        const int rc = dispatch_once(pub, 100);
        if (rc != 0 && rc != 110) return false;
    }
    return true;
}

// Polls the publisher's socket for room and flushes until `*complete`;
// false on a flush error or when 10 s pass first.
inline bool flush_until_complete(vorn::RT_Publisher& pub, bool* complete) {
    int fd = -1;
    bool pending = false;
    pub.getFD(&fd, &pending);
    for (int i = 0; i < 2000 && !*complete; ++i) {
        pollfd p = {fd, POLLOUT, 0};
        ::poll(&p, 1, 5);
        if (pub.flush(complete) != 0) return false;
    }
    return *complete;
}

// The router's frames from index `from` on, of one type.
inline std::vector<rt_peer::RouterFrame> frames_of(const rt_peer::RtRouter& router, char type,
                                                   size_t from = 0) {
    std::vector<rt_peer::RouterFrame> out;
    const std::vector<rt_peer::RouterFrame> all = router.frames();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].type == type) out.push_back(all[i]);
    return out;
}

}  // namespace rt_pub1_test
