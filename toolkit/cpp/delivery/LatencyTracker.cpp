// Latency maxima per point of the data road and their periodic report. The
// samples take no lock; the report completion runs on the toolkit timer
// thread and reaches the tracker only while a shared owner keeps it alive.
#include "private/delivery/LatencyTracker.h"

#include <boost/asio/error.hpp>
#include <iomanip>
#include <sstream>

#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

namespace {

typedef LatencyTracker L;
constexpr vorn::EnumText<LatencyTracker::Source> SOURCE_TEXTS[] = {
    {L::SUBSCRIBER, "Subscriber"},         {L::WORKER, "Worker"},
    {L::CALLBACK_QUEUE, "Callback Queue"}, {L::DISPATCH, "Dispatch"},
    {L::CALLBACK_TIME, "Callback Time"},
};

}  // namespace

const vorn::EnumTexts<LatencyTracker::Source> LatencyTracker::SOURCE_NAMES(SOURCE_TEXTS);

LatencyTracker::LatencyTracker(uint32_t bucket_interval_seconds,
                               const TimerManager::ptr& timer_manager)
    : m_timer(timer_manager->create_timer()), m_bucket_interval(bucket_interval_seconds) {
    for (auto& v : m_real_latencies) v.store(0);
    for (auto& v : m_toolkit_latencies) v.store(0);
}

LatencyTracker::~LatencyTracker() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_timer->cancel();
}

uint64_t LatencyTracker::now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

void LatencyTracker::record(Source source, uint64_t msg_genesis, uint64_t toolkit_genesis,
                            uint64_t now) {
    if (source < 0 || source >= COUNT) return;
    update_latency(now, msg_genesis, m_real_latencies[source]);
    update_latency(now, toolkit_genesis, m_toolkit_latencies[source]);
}

void LatencyTracker::update_latency(uint64_t now, uint64_t genesis, std::atomic<uint64_t>& high) {
    if (genesis >= now) return;
    const uint64_t delay = (now - genesis) / 1000000;
    uint64_t current = high.load(std::memory_order_relaxed);
    while (current < delay && !high.compare_exchange_weak(current, delay)) {
    }
}

void LatencyTracker::enable(uint32_t bucket_interval_seconds) {
    set_bucket_interval(bucket_interval_seconds);
    m_enabled.store(true);
    reset();
}

void LatencyTracker::disable() {
    // Under the lock, so that a report completing meanwhile either re-armed
    // the timer before (and this cancels it) or sees the flag clear after.
    std::lock_guard<std::mutex> guard(m_lock);
    m_timer->cancel();
    m_enabled.store(false);
}

std::string LatencyTracker::to_string(Source source) { return SOURCE_NAMES.text_or_number(source); }

void LatencyTracker::set_bucket_interval(uint32_t seconds) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_bucket_interval = std::chrono::seconds(seconds);
}

uint32_t LatencyTracker::get_bucket_interval() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<uint32_t>(m_bucket_interval.count());
}

void LatencyTracker::reset() {
    for (auto& v : m_real_latencies) v.store(0);
    for (auto& v : m_toolkit_latencies) v.store(0);

    std::weak_ptr<LatencyTracker> self = weak_from_this();
    std::lock_guard<std::mutex> guard(m_lock);
    // Disabled means no timer: a report that was being written when
    // disable() ran must not arm the next one.
    if (!m_enabled.load()) return;
    m_timer->expires_after(m_bucket_interval);  // cancels a pending wait
    m_timer->async_wait([self](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted) return;
        if (auto tracker = self.lock()) {
            tracker->print();
            tracker->reset();
        }
    });
}

std::string LatencyTracker::report() const {
    std::ostringstream os;
    os << "Latencies (ms):";
    for (int s = SUBSCRIBER; s <= DISPATCH; ++s) {
        const Source source = static_cast<Source>(s);
        os << " " << to_string(source) << " [" << std::setw(4) << m_real_latencies[s].load() << " ("
           << std::setw(3) << m_toolkit_latencies[s].load() << ")]";
    }
    os << " " << to_string(CALLBACK_TIME) << " [" << std::setw(4)
       << m_real_latencies[CALLBACK_TIME].load() << "]";
    return os.str();
}

void LatencyTracker::print() { VORN_INFO(report()); }

}  // namespace Quillora
}  // namespace Tervane
