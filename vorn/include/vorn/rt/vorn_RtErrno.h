// vorn_RtErrno: the framework's signed result codes of the real-time record
// protocol; other components (the one-time-password login) return some of
// them too. 0 is success; errors run from RT_E_START to RT_E_END, both
// bounds never returned.
#pragma once

namespace vorn {

enum rt_errno : int {
    RT_NO_ERROR = 0,
    RT_E_START = -50,
    RT_E_UNKNOWN = -51,
    RT_E_NO_SERV = -52,
    RT_E_NOT_FOUND = -53,
    RT_E_RENAME = -54,
    RT_E_RESV1 = -55,
    RT_E_EXISTS = -56,
    RT_E_LIMIT = -57,
    RT_E_PROTOCOL = -58,
    RT_E_INVAL = -59,
    RT_E_RESOURCE = -60,
    RT_E_NO_CONN = -61,
    RT_E_VERSION = -62,
    RT_E_SHUTDOWN = -63,
    RT_E_ACCESS = -64,
    RT_E_END = -65,
};

}  // namespace vorn
