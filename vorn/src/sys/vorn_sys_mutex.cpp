// vorn_sys_mutex: mutex initialisation and the two process-wide mutexes.
// Any thread; the global locks are statically initialised, so they are usable
// before any constructor runs, and are never destroyed.
#include "vorn/sys/vorn_sys_mutex.h"

namespace vorn {

sys_mutex_t vorn_global_lock = PTHREAD_MUTEX_INITIALIZER;
sys_mutex_t vorn_global_lock_r = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

int sys_mutex_init(sys_mutex_t* mutex, int recursive) {
    if (recursive == 0) return pthread_mutex_init(mutex, nullptr);

    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) return rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(mutex, &attr);
    int destroy_rc = pthread_mutexattr_destroy(&attr);
    return rc != 0 ? rc : destroy_rc;
}

}  // namespace vorn
