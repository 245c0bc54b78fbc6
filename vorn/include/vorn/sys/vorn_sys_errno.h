// vorn_sys_errno: the error numbers that every sys_* function returns and
// compares against, and the errno readers of the system layer. Usable from any
// thread; touches nothing but the calling thread's errno.
//
// Convention of the whole sys_* layer: every function returns an int, 0 on
// success, otherwise the errno value of the failing call (-1 when errno was 0),
// or the own result of a wrapped POSIX thread call. No sys_* function throws;
// out-parameters are written only where a function says so.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace vorn {

// The values are those of Linux errno, so a result compares with either.
constexpr int SYS_ERROR_EINTR = 4;
constexpr int SYS_ERROR_E2BIG = 7;
constexpr int SYS_ERROR_EBADF = 9;
constexpr int SYS_ERROR_EWOULDBLOCK = 11;
constexpr int SYS_ERROR_EACCESS = 13;
constexpr int SYS_ERROR_EEXIST = 17;
constexpr int SYS_ERROR_EINVAL = 22;
constexpr int SYS_ERROR_ELIMIT = 24;
constexpr int SYS_ERROR_ECLOSED = 32;
constexpr int SYS_ERROR_ELOOP = 40;
constexpr int SYS_ERROR_EPROTO = 71;
constexpr int SYS_ERROR_EOPNOTSUPP = 95;
constexpr int SYS_ERROR_EAFNOSUPPORT = 97;
constexpr int SYS_ERROR_ENETUNREACH = 101;
constexpr int SYS_ERROR_ECONNABORTED = 103;
constexpr int SYS_ERROR_ECONNRESET = 104;
constexpr int SYS_ERROR_ETIMEDOUT = 110;
constexpr int SYS_ERROR_ECONNREFUSED = 111;
constexpr int SYS_ERROR_EHOSTUNREACH = 113;
constexpr int SYS_ERROR_EINPROGRESS = 115;
constexpr int SYS_ERROR_ESTALE = 116;

// errno, or `default_error` when errno is 0. Read it right after the failing call.
inline int sys_get_errno(int default_error) {
    int e = errno;
    return e != 0 ? e : default_error;
}

// For log lines: the system's text of an error number with the number,
// "Address already in use (98)"; the number alone when it names no error.
inline std::string sys_error_text(int e) {
    const char* text = e > 0 ? ::strerrordesc_np(e) : nullptr;
    const std::string number = std::to_string(e);
    return text != nullptr ? std::string(text) + " (" + number + ")" : number;
}

// The socket layer's names for the same reader, and a setter of errno.
inline int sys_get_socket_errno(int default_error) { return sys_get_errno(default_error); }
inline void sys_set_socket_errno(int value) { errno = value; }

}  // namespace vorn
