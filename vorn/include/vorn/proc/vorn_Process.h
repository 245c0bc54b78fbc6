// vorn_Process: starting child programs and the small process utilities next
// to it (closing descriptors, user and executable names, immediate exit).
//
// Owns: nothing process-wide. A CreateProcessOptions object owns its strings
// and containers; sys_create_process reads it and leaves it unchanged.
// Threads: any thread may start a child; the options must not change under
// the call. The child runs the fork hook first, then applies the options as
// the hook left them and executes with the environment as it stands (the
// options' additions on top). Without a hook everything the child needs is
// prepared in the parent, so the child only makes async-signal-safe calls;
// either way it writes its failure lines straight to its descriptor 2, never
// through the logger or its locks.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace vorn {

class CreateProcessOptions {
public:
    typedef int (*ForkCB)(int pid, CreateProcessOptions& opts);
    typedef std::vector<std::string> Args;
    // Destination descriptor in the child -> source descriptor in the parent.
    typedef std::map<int, int> FdDupMap;
    typedef std::map<std::string, std::string> EnvMap;

    CreateProcessOptions& name(const std::string& n) {
        m_name = n;
        return *this;
    }
    CreateProcessOptions& path(const std::string& p) {
        m_path = p;
        return *this;
    }
    CreateProcessOptions& cwd(const std::string& d) {
        m_cwd = d;
        return *this;
    }
    CreateProcessOptions& arg(const std::string& a) {
        m_args.push_back(a);
        return *this;
    }
    CreateProcessOptions& arg(const std::string& a, const std::string& b) {
        m_args.push_back(a);
        m_args.push_back(b);
        return *this;
    }
    CreateProcessOptions& args(const Args& a) {
        if (&a != &m_args) m_args = a;
        return *this;
    }
    // v[0] becomes the path and v[1..] the arguments; an empty v changes nothing.
    CreateProcessOptions& cmdline(const std::vector<std::string>& v);
    CreateProcessOptions& env(const std::string& key, const std::string& value) {
        m_env[key] = value;
        return *this;
    }
    // "KEY=VALUE", split at the first '='; without '=' the value is empty.
    CreateProcessOptions& env(const std::string& kv);
    CreateProcessOptions& env(const EnvMap& e) {
        if (&e != &m_env) m_env = e;
        return *this;
    }
    // Removes the key from the additions only; an inherited variable stays.
    CreateProcessOptions& unsetenv(const std::string& key) {
        m_env.erase(key);
        return *this;
    }
    // The first entry per destination wins.
    CreateProcessOptions& fd_dup(int dest, int source) {
        m_fd_to_dup.insert(FdDupMap::value_type(dest, source));
        return *this;
    }
    void clear_fdmap() { m_fd_to_dup.clear(); }
    CreateProcessOptions& fork_cb(ForkCB cb) {
        m_fork_cb = cb;
        return *this;
    }
    CreateProcessOptions& closure(void* c) {
        m_closure = c;
        return *this;
    }

    const std::string& name() const { return m_name; }
    const std::string& path() const { return m_path; }
    const std::string& cwd() const { return m_cwd; }
    const Args& args() const { return m_args; }
    const EnvMap& env() const { return m_env; }
    const FdDupMap& fd_dup() const { return m_fd_to_dup; }
    void* closure() const { return m_closure; }

    // The hook's result for (pid, *this), or 0 without a hook.
    int on_fork(int pid) { return m_fork_cb != nullptr ? m_fork_cb(pid, *this) : 0; }

private:
    // Prepares the child before the fork only when no hook is set.
    friend int sys_create_process(CreateProcessOptions& opts, int* c_pid);

    std::string m_name;
    std::string m_path;
    std::string m_cwd;
    ForkCB m_fork_cb = nullptr;
    void* m_closure = nullptr;
    Args m_args;
    FdDupMap m_fd_to_dup;
    EnvMap m_env;
};

// Forks and prepares the child (hook, descriptor map, environment, closing of
// other descriptors, working directory), then executes the program there.
// *c_pid receives the fork's result (child id or -1). Returns 0 in the parent
// on success, 22 without a path (nothing forked, *c_pid untouched), or the
// fork's error number. The child exits with the hook's non-zero result, 255
// after an environment failure, or the exec error number.
int sys_create_process(CreateProcessOptions& opts, int* c_pid);

// Replaces the process image with the options' program and arguments, using
// the environment as it stands. Returns only on failure: the error number.
int sys_exec(const CreateProcessOptions& opts);

// Closes every open descriptor except those in allowed_to_stay (a null
// pointer closes everything). Returns 0, or -1 when the descriptor list
// cannot be read (then nothing is closed).
int close_all_files(const std::set<int>* allowed_to_stay);

// close() retried after EINTR, five calls at most. Returns 0 or -1.
int close_fd(int fd);

// The real user's name, or "error".
std::string sys_getusername();
// The running program's path (at most 512 bytes), or "error".
std::string sys_getexename();

// Ends the process with _exit: no at-exit handlers, no stream flushing.
[[noreturn]] void sys_exit_no_cleanup(int status);

}  // namespace vorn
