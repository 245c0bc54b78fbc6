// A record publisher built against the installed package alone answers the
// router's request first with a message that cannot go out (its key is past
// the 65,535 bytes a body carries, so the setter refused it): send_reply must
// return RT_E_LIMIT and leave the request pending; the good reply after it
// (field 1 = "7.5") must still answer it. Prints "refused <code>" and
// "replied 1"; returns 0 when both hold. Usage: publisher_refusal HOST:PORT
// SERVICE
#include <poll.h>

#include <cstdio>
#include <string>

#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RtErrno.h"
#include "vorn/rtclients/vorn_RT_Publisher.h"

namespace {

class RefusalPublisher : public vorn::RT_Publisher {
public:
    int refused = 0;
    int replies = 0;

    int handle_request(const vorn::RT_Request& req, bool* complete) override {
        vorn::RT_Message msg;
        msg.set_key(req.get_key());
        msg.set_complete(true);
        msg.append(1, "7.5");
        vorn::RT_Message bad(msg);
        const std::string huge(65536, 'k');
        bad.set_key(huge.data(), static_cast<int>(huge.size()));
        refused = send_reply(req, bad, complete);
        std::printf("refused %d\n", refused);
        if (refused != vorn::RT_E_LIMIT) return 1;
        const int rc = send_reply(req, msg, complete);
        if (rc == 0) ++replies;
        return rc;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: publisher_refusal HOST:PORT SERVICE\n");
        return 2;
    }
    RefusalPublisher pub;
    pub.set_connection_info(argv[1], argv[2], vorn::RT_Publisher::INTERACTIVE);
    bool complete = false;
    int rc = pub.connect();
    if (rc == 0) rc = pub.listen(1, &complete);
    // The router's request, for at most 10 s; the handler answers it.
    for (int i = 0; rc == 0 && pub.replies == 0 && i < 100; ++i) {
        vorn::sys_socket_t sock = -1;
        bool write_pending = false;
        rc = pub.getFD(&sock, &write_pending);
        pollfd in = {sock, POLLIN, 0};
        if (rc == 0 && ::poll(&in, 1, 100) > 0) rc = pub.dispatch_requests(&complete);
    }
    // Then whatever of the reply the socket has not taken yet, for at most 10 s.
    for (int i = 0; rc == 0 && !complete && i < 1000; ++i) {
        vorn::sys_socket_t sock = -1;
        bool write_pending = false;
        pub.getFD(&sock, &write_pending);
        pollfd out = {sock, POLLOUT, 0};
        if (::poll(&out, 1, 10) > 0) rc = pub.flush(&complete);
    }
    pub.disconnect();
    if (rc != 0 || !complete || pub.refused != vorn::RT_E_LIMIT || pub.replies == 0) {
        std::fprintf(stderr, "publisher_refusal: refused %d, replies %d (%d)\n", pub.refused,
                     pub.replies, rc);
        return 1;
    }
    std::printf("replied %d\n", pub.replies);
    return 0;
}
