// vorn_RT_RouterBacklog: the bound on a publisher's output that its router
// has not taken yet. A message that would carry the unsent bytes past the
// bound is refused (RT_E_LIMIT) instead of queued; the first refusal of an
// episode is logged at ERROR, and the episode ends (INFO) once the router
// has taken the unsent output down to half the bound.
//
// Threads: none; the owning publisher's, one call at a time.
// Must not: queue or count anything itself (the publisher owns its buffers).
#pragma once

#include <cstddef>

namespace vorn {

class RouterBacklog {
public:
    // Twice the largest frame, chunked: any one message fits an empty queue.
    static constexpr size_t DEFAULT_MAX_UNSENT = size_t(32) << 20;

    // 0 restores DEFAULT_MAX_UNSENT.
    void set_max_unsent(size_t bytes) { m_max = bytes != 0 ? bytes : DEFAULT_MAX_UNSENT; }
    size_t max_unsent() const { return m_max; }
    bool stalled() const { return m_stalled; }

    // Whether a message of `frame` chunked bytes may join `unsent` bytes; the
    // first refusal of an episode is logged.
    bool admit(size_t unsent, size_t frame);
    // The same question without a verdict: nothing logged, no episode.
    bool fits(size_t unsent, size_t frame) const {
        return frame <= m_max && unsent <= m_max - frame;
    }
    // Ends an episode once `unsent` is down to half the bound.
    void update(size_t unsent);
    // The unsent output has grown past twice the bound by bytes the owner
    // adds itself (keepalive answers): the router reads nothing at all.
    bool overrun(size_t unsent) const { return unsent / 2 > m_max; }

    // The bytes a frame of `frame` bytes takes once cut into chunks.
    static size_t chunked_size(size_t frame);

private:
    size_t m_max = DEFAULT_MAX_UNSENT;
    bool m_stalled = false;
};

}  // namespace vorn
