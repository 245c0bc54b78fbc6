// record_consumer: logs in to a record server, watches one record and prints
// its image, one line per field ("<key> <fid> <value>"), then logs out.
// Usage: RT_PASSWD=... record_consumer HOST:PORT USER SERVICE KEY
// (the password comes from the environment, so it is not on the command
// line for every user of the machine to read).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rtclients/vorn_RT_Consumer.h"

namespace {

void on_message(int, const vorn::RT_Message* msg, const vorn::RT_Record*, void* closure) {
    int key_len = 0;
    const char* key = msg->get_key(&key_len);
    for (const vorn::RT_FidField& f : *msg)
        std::printf("%.*s %d %.*s\n", key_len, key, f.fid, f.data.size, f.data.ptr);
    *static_cast<bool*>(closure) = true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* password = std::getenv("RT_PASSWD");
    if (argc != 5 || password == nullptr) {
        std::fprintf(stderr, "usage: RT_PASSWD=... record_consumer HOST:PORT USER SERVICE KEY\n");
        return 2;
    }
    vorn::RT_Consumer consumer;
    consumer.set_connection_info(argv[1], argv[2], password);
    vorn::rt_errno rc = consumer.connect(false, "2.1", "gcc7_x86_linux64");
    if (rc != vorn::RT_NO_ERROR) {
        std::fprintf(stderr, "record_consumer: connect failed: %d\n", static_cast<int>(rc));
        return 1;
    }
    bool seen = false;
    int tag = 0;
    // A request whose service is not announced yet waits for it.
    rc = consumer.request(vorn::RT_Request(argv[3], argv[4], false), on_message, &seen, &tag);
    if (rc != vorn::RT_NO_ERROR && rc != vorn::RT_E_NO_SERV) {
        std::fprintf(stderr, "record_consumer: request failed: %d\n", static_cast<int>(rc));
        return 1;
    }
    for (int i = 0; i < 100 && !seen; ++i) consumer.dispatch(100);
    consumer.disconnect(false);
    if (!seen) {
        std::fprintf(stderr, "record_consumer: no image within 10 s\n");
        return 1;
    }
    return 0;
}
