// vorn_RT_Control: the control-word rule, the control message builders and
// the one KILL responder. Stateless; any thread. The KILL responder takes
// only the logger's lock and the timing archive's (a leaf) on its way out
// (never vorn_global_lock_r: a caller may hold its connection lock), closes
// the timing archive and ends the process with _exit, so static destructors
// never run under live threads.
#include "vorn/rt/vorn_RT_Control.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "vorn/http/vorn_HttpTiming.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rt/vorn_RT_Message.h"

namespace vorn {

namespace {

// How long KILL lets the log writer write out its queue.
const int kKillLogDrainMs = 2000;

}  // namespace

bool rt_ctrl_matches(const char* key, size_t len, const char* word) {
    // The word's terminating zero takes part: a key that goes on past the
    // word differs there, a leading part of the word stops before it.
    const size_t word_len = std::strlen(word) + 1;
    const size_t m = len < word_len ? len : word_len;
    return m == 0 || std::memcmp(key, word, m) == 0;
}

bool rt_ctrl_matches(const RT_Message& msg, const char* word) {
    int len = 0;
    const char* key = msg.get_key(&len);
    return rt_ctrl_matches(key, static_cast<size_t>(len), word);
}

int rt_ctrl_find(const RT_Message& msg, const char* const* words, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (rt_ctrl_matches(msg, words[i])) return static_cast<int>(i);
    return -1;
}

void rt_ctrl_init(RT_Message* msg, const char* word) {
    const std::string w = word != nullptr ? word : "";  // may be the message's own key
    msg->clear();
    msg->set_tag(0);
    msg->set_key(w.c_str());
}

void rt_ctrl_ka_resp(const RT_Message& ka_req, RT_Message* reply) {
    int len = 0;
    const char* p = ka_req.get_permissions(&len);
    const std::string perms(p != nullptr ? p : "", p != nullptr ? static_cast<size_t>(len) : 0);
    rt_ctrl_init(reply, rt_ctrl::KA_RESP);  // the reply may be the request itself
    reply->set_permissions(perms.data(), static_cast<int>(perms.size()));
}

rt_errno rt_ctrl_service(RT_Message* msg, const char* word, const char* service, char type) {
    // The name may lie in the message this call starts afresh.
    const std::string name(service != nullptr ? service : "");
    rt_ctrl_init(msg, word);
    const rt_errno rc =
        msg->append(FIDS::SERVICE_NAME, service != nullptr ? name.c_str() : nullptr);
    if (rc != RT_NO_ERROR) return rc;
    return type != 0 ? msg->append(FIDS::SERVICE_TYPE, &type, 1) : RT_NO_ERROR;
}

void rt_ctrl_kill(const RT_Message& msg) {
    VORN_ERROR("Received a KILL message");
    if (msg.get_error() != RT_NO_ERROR) {
        int len = 0;
        const char* reason = msg.get_error_description(&len);
        VORN_ERROR("KILL reason: " << std::string(reason, strnlen(reason, size_t(len)))
                                   << "; err: " << msg.get_error());
    }
    VORN_ERROR("Exiting");
    // _exit skips the at-exit close: the timing archive would be left without
    // its closing, not JSON. The caller may hold vorn_global_lock_r (the
    // first-generation publisher) or its connection lock; the archive's lock
    // is a leaf, so whoever holds it never waits for either.
    HttpTiming::close_archive();
    // The writer thread writes out its queue (the lines above included)
    // before it ends; later records are written synchronously. The caller
    // may hold vorn_global_lock_r or a connection lock, which a log sink may
    // wait for: the writer gets a bounded time, then the process ends all
    // the same.
    Detail::logger_stop_writer(kKillLogDrainMs);
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(0);
}

}  // namespace vorn
