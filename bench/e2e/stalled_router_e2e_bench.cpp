// A publisher whose router stops reading: the loopback router accepts the
// connection, takes LOGIN and then reads nothing more, while the application
// sends 5 KB messages as fast as the publisher lets it (the second
// generation: send_message, then dispatch_requests; the first: reply_cancel
// with a 5,000-byte key, then flush). Every second it prints the process's
// resident memory, the sends accepted and refused and the bytes queued for
// the router; at the end a summary with the peak and final memory.
// A stress program, not a timed test: it shows whether the output queued for
// a router that takes nothing is bounded, and that the application hears of
// it (refused sends) instead of the process running out of memory.
//
//   stalled_router_e2e_bench [--gen 1|2] [--seconds S] [--max-mb M]
//
// The run stops early once resident memory passes M MB (default 1500), so
// that an unbounded queue ends the run instead of the machine.
//
// Prints one table (markdown) to standard output.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "rt_router.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Protocol.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rtclients/vorn_RT_Publisher.h"
#include "vorn/rtclients/vorn_RT_Publisher2.h"
#include "vorn/rtclients/vorn_RT_Publisher2Impl.h"
#include "vorn/rtclients/vorn_RT_PublisherImpl.h"

namespace {

struct StallOptions {
    int gen = 2;
    int seconds = 5;
    double max_mb = 1500;
};

bool parse_stall_options(int argc, char** argv, StallOptions* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--gen")
            o->gen = std::atoi(argv[i + 1]);
        else if (name == "--seconds")
            o->seconds = std::atoi(argv[i + 1]);
        else if (name == "--max-mb")
            o->max_mb = std::atof(argv[i + 1]);
        else
            return false;
    }
    return (o->gen == 1 || o->gen == 2) && o->seconds > 0 && o->max_mb > 0;
}

// Resident memory of this process (publisher and router together), in MB.
double stall_resident_mb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// The first generation never asks for requests here; cancels go out anyway.
class StallPublisher : public vorn::RT_Publisher {
public:
    int handle_request(const vorn::RT_Request&, bool*) override { return 0; }
};

// One send of either generation: its result, and the bytes it left queued.
class StallSender {
public:
    explicit StallSender(int gen) : m_gen(gen) {
        const std::string value(250, 'v');
        m_msg.set_key("STALL");
        for (int fid = 1; fid <= 20; ++fid) m_msg.append(fid, value.c_str());
    }

    bool connect(const std::string& address) {
        if (m_gen == 1) {
            m_pub1.set_connection_info(address.c_str(), "SVC", vorn::RT_Publisher::INTERACTIVE);
            return m_pub1.connect() == 0;
        }
        if (m_pub2.set_connection_info(address.c_str()) != vorn::RT_NO_ERROR ||
            m_pub2.connect() != vorn::RT_NO_ERROR)
            return false;
        for (int i = 0; i < 2000 && !m_pub2.is_connected(); ++i) {
            m_pub2.dispatch_requests(nullptr);
            ::usleep(1000);
        }
        return m_pub2.is_connected();
    }

    int send(int tag) {
        if (m_gen == 2) {
            const int rc = m_pub2.send_message(tag, m_msg);
            m_pub2.dispatch_requests(nullptr);
            return rc;
        }
        bool complete = false;
        m_pub1.lock();
        int rc = m_pub1.reply_cancel(m_key.data(), int(m_key.size()), tag, &complete);
        m_pub1.unlock();
        if (rc == 0) m_pub1.flush(&complete);
        return rc;
    }

    size_t queued() const {
        if (m_gen == 1) return m_pub1.impl->out.pending();
        return m_pub2.impl->m_protocol->pending_output() +
               m_pub2.impl->m_tcp_client->write_buffer_size();
    }

private:
    int m_gen;
    vorn::RT_Message m_msg;
    const std::string m_key = std::string(5000, 'k');
    StallPublisher m_pub1;
    vorn::RT_Publisher2 m_pub2;
};

}  // namespace

int main(int argc, char** argv) {
    StallOptions o;
    if (!parse_stall_options(argc, argv, &o)) {
        std::fprintf(stderr, "usage: %s [--gen 1|2] [--seconds S] [--max-mb M]\n", argv[0]);
        return 2;
    }
    rt_peer::RouterOptions ropts;
    ropts.recv_buffer = 4096;
    rt_peer::RtRouter router(ropts);
    StallSender sender(o.gen);
    if (!router.ok() || !sender.connect(router.address()) || !router.wait_frames(1, 5000)) {
        std::fprintf(stderr, "no connection to the loopback router\n");
        return 1;
    }
    router.pause_reading();

    std::printf("generation %d publisher, router stopped reading, %d s\n\n", o.gen, o.seconds);
    std::printf("| second | resident MB | sends accepted | sends refused | queued bytes |\n");
    std::printf("|---:|---:|---:|---:|---:|\n");
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point next = start + std::chrono::seconds(1);
    uint64_t accepted = 0, refused = 0;
    double peak = stall_resident_mb();
    int tag = 0, second = 0;
    bool over = false;
    while (second < o.seconds && !over) {
        for (int i = 0; i < 256; ++i) {
            if (sender.send(++tag) == 0)
                ++accepted;
            else
                ++refused;
        }
        const double mb = stall_resident_mb();
        peak = std::max(peak, mb);
        over = mb > o.max_mb;
        if (Clock::now() < next && !over) continue;
        next += std::chrono::seconds(1);
        ++second;
        std::printf("| %d | %.1f | %llu | %llu | %zu |\n", second, mb,
                    static_cast<unsigned long long>(accepted),
                    static_cast<unsigned long long>(refused), sender.queued());
        std::fflush(stdout);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("\npeak resident %.1f MB, final %.1f MB, %.1f s%s\n", peak, stall_resident_mb(),
                elapsed, over ? " (stopped: resident memory over the cap)" : "");
    router.resume_reading();
    return 0;
}
