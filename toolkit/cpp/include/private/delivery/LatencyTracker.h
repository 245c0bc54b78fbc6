// LatencyTracker: the worst age of data messages at five points of the data
// road, reported once per bucket interval in one INFO line "Latencies (ms):".
// process_latency is called lock-free from subscriber, worker, collector and
// dispatching threads; the report runs on the toolkit timer thread. m_lock
// guards only the report timer and the interval, never a sample.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "private/timers/TimerManager.h"
#include "vorn/text/vorn_EnumText.h"

namespace Tervane {
namespace Quillora {

class LatencyTracker : public std::enable_shared_from_this<LatencyTracker> {
public:
    typedef std::shared_ptr<LatencyTracker> ptr;

    enum Source {
        SUBSCRIBER = 0,
        WORKER = 1,
        CALLBACK_QUEUE = 2,
        DISPATCH = 3,
        CALLBACK_TIME = 4,
        COUNT = 5,
    };
    static const vorn::EnumTexts<Source> SOURCE_NAMES;

    // Disabled; the report timer is made now and armed by enable. Reports run
    // only for a tracker owned through a shared pointer (ptr).
    LatencyTracker(uint32_t bucket_interval_seconds, const TimerManager::ptr& timer_manager);
    ~LatencyTracker();
    LatencyTracker(const LatencyTracker&) = delete;
    LatencyTracker& operator=(const LatencyTracker&) = delete;

    // Folds the delays since both genesis times (ns since the Unix epoch)
    // into the source's maxima; nothing while disabled (then it costs one
    // relaxed load and no clock read).
    void process_latency(Source source, uint64_t msg_genesis, uint64_t toolkit_genesis) {
        if (enabled()) record(source, msg_genesis, toolkit_genesis, now_ns());
    }
    // The same with "now" given by a caller that has just read the clock.
    void process_latency_at(Source source, uint64_t msg_genesis, uint64_t toolkit_genesis,
                            uint64_t now) {
        if (enabled()) record(source, msg_genesis, toolkit_genesis, now);
    }
    void enable(uint32_t bucket_interval_seconds);
    void disable();
    static std::string to_string(Source source);
    void set_bucket_interval(uint32_t seconds);
    uint32_t get_bucket_interval() const;

    // Internal steps, public for the tests: raise `high` to the delay
    // between genesis and now (ms); zero the maxima and arm the next report;
    // log the report line. reset() arms nothing while disabled.
    static void update_latency(uint64_t now, uint64_t genesis, std::atomic<uint64_t>& high);
    void reset();
    void print();
    // The report line print() logs.
    std::string report() const;
    bool enabled() const { return m_enabled.load(std::memory_order_relaxed); }
    uint64_t real_latency(Source source) const { return m_real_latencies[source].load(); }
    uint64_t toolkit_latency(Source source) const { return m_toolkit_latencies[source].load(); }

    // The system clock in ns since the Unix epoch.
    static uint64_t now_ns();

private:
    void record(Source source, uint64_t msg_genesis, uint64_t toolkit_genesis, uint64_t now);

    mutable std::mutex m_lock;
    TimerManager::TimerPtr m_timer;
    std::chrono::seconds m_bucket_interval;
    std::array<std::atomic<uint64_t>, COUNT> m_real_latencies{};
    std::array<std::atomic<uint64_t>, COUNT> m_toolkit_latencies{};
    std::atomic<bool> m_enabled{false};
};

}  // namespace Quillora
}  // namespace Tervane
