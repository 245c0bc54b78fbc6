// vorn_RT_RouterBacklog: the publishers' bound on output the router has not
// taken: the admission of each message, and the episode's two log lines.
#include "vorn/rtclients/internal/vorn_RT_RouterBacklog.h"

#include "vorn/log/vorn_Logger.h"
#include "vorn/rt/vorn_RT_Protocol.h"

namespace vorn {

bool RouterBacklog::admit(size_t unsent, size_t frame) {
    update(unsent);
    if (fits(unsent, frame)) return true;
    if (m_stalled) return false;
    m_stalled = true;
    VORN_ERROR("RT: router not taking data; unsent bytes: " << unsent << " bound: " << m_max
                                                            << "; messages refused until it reads");
    return false;
}

void RouterBacklog::update(size_t unsent) {
    if (!m_stalled || unsent > m_max / 2) return;
    m_stalled = false;
    VORN_INFO("RT: router taking data again; unsent bytes: " << unsent);
}

size_t RouterBacklog::chunked_size(size_t frame) {
    return frame +
           RT_CHUNK_HEADER_SIZE * ((frame + RT_MAX_CHUNK_PAYLOAD - 1) / RT_MAX_CHUNK_PAYLOAD);
}

}  // namespace vorn
