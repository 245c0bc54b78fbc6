// BurstCount: counts things lost for one reason (messages dropped) in
// bursts, so that each burst is reported once, with its count, however many
// are lost in it. A burst is losses less than QUIET apart; it is over once
// QUIET has passed without one, or once it has lasted MAX_SPAN, so that a
// steady loss is still reported (once per MAX_SPAN). Plain data for one
// thread, its owner's (the collector's poll thread); no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace Tervane {
namespace Quillora {

class BurstCount {
public:
    typedef std::chrono::steady_clock Clock;
    static constexpr std::chrono::seconds QUIET{1};
    static constexpr std::chrono::seconds MAX_SPAN{10};

    // Counts one more at `now`; the first of a burst keeps `what` (what was
    // lost) as the burst's example.
    void add(const std::string& what, Clock::time_point now);
    // Asked by the owner from time to time (at least once per QUIET): true
    // when a burst is over, with its count in `count` and its example in
    // `example`; counting starts again at 0.
    bool burst_over(Clock::time_point now, size_t& count, std::string& example);
    // Ends the burst in progress whatever its age (the owner stops); true
    // when there was one.
    bool finish(size_t& count, std::string& example);

private:
    size_t m_count = 0;
    Clock::time_point m_first;
    Clock::time_point m_last;
    std::string m_example;
};

}  // namespace Quillora
}  // namespace Tervane
