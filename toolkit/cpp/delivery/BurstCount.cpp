// BurstCount: when a burst of losses starts, grows and is over. Runs on its
// owner's thread only.
#include "private/delivery/BurstCount.h"

namespace Tervane {
namespace Quillora {

constexpr std::chrono::seconds BurstCount::QUIET;
constexpr std::chrono::seconds BurstCount::MAX_SPAN;

void BurstCount::add(const std::string& what, Clock::time_point now) {
    if (m_count == 0) {
        m_first = now;
        m_example = what;
    }
    ++m_count;
    m_last = now;
}

bool BurstCount::burst_over(Clock::time_point now, size_t& count, std::string& example) {
    if (m_count == 0 || (now - m_last < QUIET && now - m_first < MAX_SPAN)) return false;
    return finish(count, example);
}

bool BurstCount::finish(size_t& count, std::string& example) {
    if (m_count == 0) return false;
    count = m_count;
    example.swap(m_example);
    m_count = 0;
    m_example.clear();
    return true;
}

}  // namespace Quillora
}  // namespace Tervane
