// vorn_sys_thread: thread start, naming, join, detach and sleep over POSIX.
// Any thread; keeps no state. The start record belongs to the new thread,
// which frees it before running the thread function.
#include "vorn/sys/vorn_sys_thread.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

#include "vorn/sys/vorn_sys_errno.h"

namespace vorn {

namespace {

struct thread_param {
    sys_threadfxn real_start_address;
    void* real_param;
};

extern "C" void* thread_start_proxy(void* arg) {
    thread_param* tp = static_cast<thread_param*>(arg);
    sys_threadfxn fn = tp->real_start_address;
    void* param = tp->real_param;
    delete tp;
    unsigned int rc = fn(param);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(rc));
}

struct timespec ms_to_timespec(unsigned int milliseconds) {
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    return ts;
}

}  // namespace

int sys_thread_create(sys_thread_t* thread_id, sys_threadfxn start_addr, void* param) {
    thread_param* tp = new (std::nothrow) thread_param{start_addr, param};
    if (tp == nullptr) return ENOMEM;
    int rc = pthread_create(thread_id, nullptr, thread_start_proxy, tp);
    // No thread owns the record when creation failed.
    if (rc != 0) delete tp;
    return rc;
}

int sys_thread_setname(sys_thread_t thread_id, const char* thread_name) {
    return pthread_setname_np(thread_id, thread_name);
}

int sys_thread_setname(sys_thread_t thread_id, const std::string& thread_name) {
    return sys_thread_setname(thread_id, thread_name.c_str());
}

void sys_thread_exit(unsigned int exit_code) {
    pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(exit_code)));
}

int sys_thread_join(sys_thread_t thread_id, unsigned int* exit_code) {
    void* ret = nullptr;
    int rc = pthread_join(thread_id, &ret);
    if (rc == 0 && exit_code != nullptr) {
        *exit_code = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(ret));
    }
    return rc;
}

int sys_thread_detach(sys_thread_t thread_id) { return pthread_detach(thread_id); }

int sys_thread_sleep(unsigned int milliseconds) {
    struct timespec ts = ms_to_timespec(milliseconds);
    if (::nanosleep(&ts, nullptr) != 0) return sys_get_errno(-1);
    return 0;
}

int sys_thread_sleep_complete(unsigned int milliseconds) {
    struct timespec ts = ms_to_timespec(milliseconds);
    struct timespec rem;
    while (::nanosleep(&ts, &rem) != 0) {
        int err = sys_get_errno(-1);
        if (err != SYS_ERROR_EINTR) return err;
        ts = rem;
    }
    return 0;
}

}  // namespace vorn
