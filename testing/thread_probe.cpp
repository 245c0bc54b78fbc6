// Linked into every test executable outside the ThreadSanitizer build: the
// first pthread_create of the process (any thread: the test's, a library's, a
// helper peer's) creates the empty file "$QV_THREAD_PROBE_DIR/<test>", where
// <test> is $QV_TEST_NAME (the CTest test of one test file, set by
// qv_add_tests) or else the executable's name, so the test command registers
// exactly the tests that start threads with ThreadSanitizer. Does nothing
// else, and nothing without that directory variable.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // The next definition: the sanitizer's interceptor, or the C library's.
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    // Built without the heap: a test may make this thread's allocations fail,
    // and a pthread_create never throws.
    static const bool noted = [] {
        if (const char* dir = std::getenv("QV_THREAD_PROBE_DIR")) {
            const char* test = std::getenv("QV_TEST_NAME");
            char path[4096];
            const int n = std::snprintf(path, sizeof path, "%s/%s", dir,
                                        test != nullptr ? test : program_invocation_short_name);
            if (n > 0 && static_cast<std::size_t>(n) < sizeof path) {
                const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (fd >= 0) close(fd);
            }
        }
        return true;
    }();
    static_cast<void>(noted);
    return next(thread, attr, start, arg);
}
