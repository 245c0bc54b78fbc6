// vorn_Process: child-process creation and the process utilities.
//
// Owns: no shared state. The child works from a ChildPlan (argument and
// environment vectors, the descriptor steps, the failure texts): without a
// fork hook sys_create_process builds it in the calling thread before it
// forks; with one the child runs the hook first and builds the plan after
// it, from the options and the environment as the hook left them.
// Threads: any thread. Only the calling thread exists in the child, and other
// threads may have held any lock (the logger's, the global one) at the fork,
// so the child never takes a library lock or logs through the logger: its
// failure lines go straight to its descriptor 2 (which the asynchronous
// command maps onto the pipe it copies into the log). The caller's fork hook
// is the one part the child cannot control.
#include "vorn/proc/vorn_Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_errno.h"
#include "vorn/sys/vorn_sys_signal_safe.h"

namespace vorn {

CreateProcessOptions& CreateProcessOptions::cmdline(const std::vector<std::string>& v) {
    if (v.empty()) return *this;
    Args rest(v.begin() + 1, v.end());
    m_path = v[0];
    m_args.swap(rest);
    return *this;
}

CreateProcessOptions& CreateProcessOptions::env(const std::string& kv) {
    const std::string::size_type eq = kv.find('=');
    if (eq == std::string::npos) return env(kv, std::string());
    return env(kv.substr(0, eq), kv.substr(eq + 1));
}

namespace {

// Null-terminated vector of C strings over owned copies.
struct CStringVector {
    std::vector<std::string> store;
    std::vector<char*> ptrs;

    void seal() {
        ptrs.clear();
        ptrs.reserve(store.size() + 1);
        for (std::string& s : store) ptrs.push_back(&s[0]);
        ptrs.push_back(nullptr);
    }
    char* const* get() const { return ptrs.data(); }
};

void build_argv(const CreateProcessOptions& opts, CStringVector* argv) {
    argv->store.reserve(opts.args().size() + 1);
    argv->store.push_back(opts.name().empty() ? opts.path() : opts.name());
    argv->store.insert(argv->store.end(), opts.args().begin(), opts.args().end());
    argv->seal();
}

// setenv refuses these names.
bool valid_env_name(const std::string& key) {
    return !key.empty() && key.find('=') == std::string::npos;
}

// The environment the child would have after setenv(key, value, 1) for every
// addition in ascending key order: an existing variable is replaced where it
// stands, a new one is appended. Returns false, with the first refused key,
// when a name would make setenv fail.
bool build_env(const CreateProcessOptions::EnvMap& additions, CStringVector* envp,
               CreateProcessOptions::EnvMap::const_iterator* bad) {
    for (auto it = additions.begin(); it != additions.end(); ++it) {
        if (!valid_env_name(it->first)) {
            *bad = it;
            return false;
        }
    }
    std::vector<bool> placed(additions.size(), false);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const char* entry = *e;
        const char* eq = std::strchr(entry, '=');
        if (eq != nullptr) {
            const std::string key(entry, eq);
            auto it = additions.find(key);
            if (it != additions.end()) {
                const size_t idx = static_cast<size_t>(std::distance(additions.begin(), it));
                if (!placed[idx]) {
                    placed[idx] = true;
                    envp->store.push_back(key + "=" + it->second);
                    continue;
                }
            }
        }
        envp->store.push_back(entry);
    }
    size_t idx = 0;
    for (auto it = additions.begin(); it != additions.end(); ++it, ++idx)
        if (!placed[idx]) envp->store.push_back(it->first + "=" + it->second);
    envp->seal();
    return true;
}

// ---- async-signal-safe helpers (usable in the child) -----------------------

// The text strerror gives for `e`, without locale or allocation: the static
// description, else "Unknown error <e>" built in `buf` (at least 32 bytes).
const char* error_text(int e, char* buf) {
    if (const char* d = ::strerrordesc_np(e)) return d;
    static const char kUnknown[] = "Unknown error ";
    std::memcpy(buf, kUnknown, sizeof kUnknown - 1);
    sys_format_int(buf + sizeof kUnknown - 1, e);
    return buf;
}

// Writes "ERROR " + the pieces + "\n" to descriptor 2 in one call.
void child_log(const char* const* pieces, size_t count) {
    struct iovec iov[8];
    size_t n = 0;
    static const char kLevel[] = "ERROR ";
    iov[n].iov_base = const_cast<char*>(kLevel);
    iov[n++].iov_len = sizeof kLevel - 1;
    for (size_t i = 0; i < count && n < 7; ++i) {
        iov[n].iov_base = const_cast<char*>(pieces[i]);
        iov[n++].iov_len = std::strlen(pieces[i]);
    }
    iov[n].iov_base = const_cast<char*>("\n");
    iov[n++].iov_len = 1;
    while (::writev(2, iov, static_cast<int>(n)) < 0 && errno == EINTR) {
    }
}

int errno_or_minus_one() { return sys_get_errno(-1); }

bool in_sorted(const int* keep, size_t nkeep, int fd) {
    size_t lo = 0, hi = nkeep;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (keep[mid] == fd) return true;
        if (keep[mid] < fd)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

// Closes every open descriptor but those in `keep` (ascending). The whole of
// "/proc/self/fd" is read before anything is closed; a read error closes
// nothing and returns -1. Uses the raw directory calls and stack storage
// only, so the child may call it. Should more descriptors be open than fit
// the list, every number up to the highest seen is closed instead.
int close_all_except(const int* keep, size_t nkeep) {
    const int dfd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return -1;
    alignas(8) char buf[4096];
    int fds[1024];
    size_t nfds = 0;
    bool overflow = false;
    int max_fd = -1;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dfd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            close_fd(dfd);
            return -1;
        }
        if (n == 0) break;
        for (long off = 0; off < n;) {
            const struct dirent64* d = reinterpret_cast<const struct dirent64*>(buf + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] < '0' || name[0] > '9') continue;  // "." and ".."
            int fd = 0;
            for (const char* p = name; *p >= '0' && *p <= '9'; ++p) fd = fd * 10 + (*p - '0');
            if (fd == dfd || in_sorted(keep, nkeep, fd)) continue;
            if (fd > max_fd) max_fd = fd;
            if (nfds < sizeof fds / sizeof fds[0])
                fds[nfds++] = fd;
            else
                overflow = true;
        }
    }
    close_fd(dfd);
    if (overflow) {
        for (int fd = 0; fd <= max_fd; ++fd)
            if (fd != dfd && !in_sorted(keep, nkeep, fd)) ::close(fd);
    } else {
        for (size_t i = 0; i < nfds; ++i) close_fd(fds[i]);
    }
    return 0;
}

// Everything the child needs, made before the fork.
struct ChildPlan {
    const char* path = nullptr;
    const char* cwd = nullptr;
    CStringVector argv;
    CStringVector envp;
    std::vector<std::pair<int, int>> dups;  // (destination, source), ascending destination
    std::vector<int> keep;                  // ascending, no duplicates
    bool env_failed = false;
    std::string env_error;     // whole failure text
    std::string chdir_prefix;  // "chdir <cwd> err: "
    std::string exec_prefix;   // "\"<path>\" failed to start, err["
};

void make_plan(const CreateProcessOptions& opts, ChildPlan* plan) {
    plan->path = opts.path().c_str();
    plan->cwd = opts.cwd().empty() ? nullptr : opts.cwd().c_str();
    build_argv(opts, &plan->argv);
    CreateProcessOptions::EnvMap::const_iterator bad;
    if (!build_env(opts.env(), &plan->envp, &bad)) {
        plan->env_failed = true;
        plan->env_error =
            "Error when assigning environment variables: " + bad->first + " = " + bad->second;
    }
    std::set<int> keep = {0, 1, 2};
    for (const auto& d : opts.fd_dup()) {
        plan->dups.emplace_back(d.first, d.second);
        keep.insert(d.first);
    }
    plan->keep.assign(keep.begin(), keep.end());
    plan->chdir_prefix = "chdir " + opts.cwd() + " err: ";
    plan->exec_prefix = "\"" + opts.path() + "\" failed to start, err[";
}

// `prebuilt` is the plan made before the fork, or null when a fork hook is
// set: the hook runs first and may change the options and the environment,
// so the plan is made after it, here in the child (which then allocates:
// glibc's malloc is usable after a fork; the environment is read, not set,
// so no lock of the C library's environment is taken).
[[noreturn]] void run_child(CreateProcessOptions& opts, const ChildPlan* prebuilt) {
    const int hook = opts.on_fork(0);
    if (hook != 0) sys_exit_no_cleanup(hook);
    ChildPlan after_hook;
    if (prebuilt == nullptr) make_plan(opts, &after_hook);
    const ChildPlan& plan = prebuilt != nullptr ? *prebuilt : after_hook;

    char num[16];
    char text[32];
    for (const auto& d : plan.dups) {
        if (d.first == d.second) continue;
        if (::dup2(d.second, d.first) < 0) {
            const char* pieces[] = {"dup2 error ", error_text(errno_or_minus_one(), text)};
            child_log(pieces, 2);
        }
    }

    if (plan.env_failed) {
        const char* pieces[] = {plan.env_error.c_str()};
        child_log(pieces, 1);
        sys_exit_no_cleanup(-1);
    }

    const int rc = close_all_except(plan.keep.data(), plan.keep.size());
    if (rc != 0) {
        const char* pieces[] = {"Error when closing files: ", error_text(rc, text)};
        child_log(pieces, 2);
    }

    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) {
        sys_format_int(num, errno_or_minus_one());
        const char* pieces[] = {plan.chdir_prefix.c_str(), num};
        child_log(pieces, 2);
    }

    ::execve(plan.path, plan.argv.get(), plan.envp.get());
    const int e = errno_or_minus_one();
    sys_format_int(num, e);
    const char* pieces[] = {plan.exec_prefix.c_str(), num, "] ", error_text(e, text)};
    child_log(pieces, 4);
    sys_exit_no_cleanup(e);
}

}  // namespace

int sys_create_process(CreateProcessOptions& opts, int* c_pid) {
    if (opts.path().empty()) {
        VORN_ERROR("no path given for create process");
        return SYS_ERROR_EINVAL;
    }
    // Without a hook the child's plan is made here, so that the child only
    // makes async-signal-safe calls.
    const bool hooked = opts.m_fork_cb != nullptr;
    ChildPlan plan;
    if (!hooked) make_plan(opts, &plan);

    const pid_t pid = ::fork();
    *c_pid = pid;
    if (pid < 0) {
        const int e = errno_or_minus_one();
        VORN_ERROR("fork \"" << opts.path() << "\" failed, err: " << e);
        return e;
    }
    if (pid == 0) run_child(opts, hooked ? nullptr : &plan);
    return 0;
}

int sys_exec(const CreateProcessOptions& opts) {
    int e = 0;
    {
        CStringVector argv;
        build_argv(opts, &argv);
        ::execve(opts.path().c_str(), argv.get(), environ);
        e = errno_or_minus_one();
    }
    VORN_ERROR("\"" << opts.path() << "\" failed to start, err[" << e << "] " << std::strerror(e));
    return e;
}

int close_all_files(const std::set<int>* allowed_to_stay) {
    std::vector<int> keep;
    if (allowed_to_stay != nullptr) keep.assign(allowed_to_stay->begin(), allowed_to_stay->end());
    return close_all_except(keep.data(), keep.size());
}

int close_fd(int fd) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (::close(fd) == 0) return 0;
        if (errno != EINTR) return -1;
    }
    return -1;
}

std::string sys_getusername() {
    const uid_t uid = ::getuid();
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[1024];
    const int rc = ::getpwuid_r(uid, &pw, buf, sizeof buf, &found);
    if (rc != 0 || found == nullptr) {
        VORN_ERROR("sys_getusername() e:" << rc << " uid: " << uid);
        return "error";
    }
    return found->pw_name;
}

std::string sys_getexename() {
    char buf[512];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0) {
        VORN_ERROR("sys_getexename() e:" << errno_or_minus_one());
        return "error";
    }
    return std::string(buf, static_cast<size_t>(n));
}

void sys_exit_no_cleanup(int status) { ::_exit(status); }

}  // namespace vorn
