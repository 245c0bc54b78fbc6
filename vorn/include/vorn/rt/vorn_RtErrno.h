// vorn_RtErrno: the framework's enumeration of negative result codes, returned
// by the record protocol and by the loops' typed timer adapters. Values only;
// no state.
#pragma once

#include <cstdint>

namespace vorn {

enum rt_errno : int32_t {
    RT_NO_ERROR = 0,
    RT_E_START = -50,  // first value of the range; never returned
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
    RT_E_END = -65,  // last value of the range; never returned
};

}  // namespace vorn
