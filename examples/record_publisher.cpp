// record_publisher: offers one service through a record router and answers
// every WATCH or SNAP with an image of field 1 = "42.5"; ends after its first
// reply is written. Usage: record_publisher HOST:PORT SERVICE
#include <poll.h>

#include <cstdio>

#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rtclients/vorn_RT_Publisher.h"

namespace {

class ItemPublisher : public vorn::RT_Publisher {
public:
    int replies = 0;

    int handle_request(const vorn::RT_Request& req, bool* complete) override {
        vorn::RT_Message msg;
        msg.set_key(req.get_key());
        msg.set_response_flag(true);
        msg.set_complete(true);
        msg.append(1, "42.5");
        const int rc = send_reply(req, msg, complete);
        if (rc == 0) ++replies;
        return rc;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: record_publisher HOST:PORT SERVICE\n");
        return 2;
    }
    ItemPublisher pub;
    pub.set_connection_info(argv[1], argv[2], vorn::RT_Publisher::INTERACTIVE);
    bool complete = false;
    int rc = pub.connect();
    if (rc == 0) rc = pub.listen(1, &complete);
    // The router socket: requests when readable, buffered output when
    // writable, for at most 10 s.
    for (int i = 0; rc == 0 && i < 100; ++i) {
        vorn::sys_socket_t sock = -1;
        bool write_pending = false;
        rc = pub.getFD(&sock, &write_pending);
        if (rc != 0 || (pub.replies > 0 && !write_pending)) break;
        pollfd p = {sock, static_cast<short>(POLLIN | (write_pending ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (p.revents & POLLOUT) rc = pub.flush(&complete);
        if (rc == 0 && (p.revents & (POLLIN | POLLHUP))) rc = pub.dispatch_requests(&complete);
    }
    pub.disconnect();
    if (rc != 0 || pub.replies == 0) {
        std::fprintf(stderr, "record_publisher: no reply sent (%d)\n", rc);
        return 1;
    }
    std::printf("replied %d\n", pub.replies);
    return 0;
}
