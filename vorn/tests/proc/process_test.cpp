// Child processes: the options' setters, what a started child sees (program
// name, arguments, environment, descriptors, working directory), the child's
// exit statuses and failure lines, a child started while another thread holds
// the logger's lock, sys_exec, descriptor closing and the user and executable
// names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/proc/vorn_Process.h"

namespace {

using vorn::CreateProcessOptions;

// Cases that start a program go through run(), which puts the child's descriptors 1 and 2 on
// pipes, drains both, reaps the child and hands everything back in a ChildRun. Calls that would
// replace or strip the test process itself, such as sys_exec and close_all_files, run inside
// in_child(), which forks and passes the body's return value back as an exit status. Checks made
// in a child can reach the parent only through its status and output, so those bodies return a
// different small number for each failed check.
struct ChildRun {
    // Stays at -100 when the pipes cannot be made, so a case's check for rc 0 fails instead of
    // passing on a run that never happened.
    int rc = -100;
    int pid = -100;
    int status = -1;  // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Starts the child with descriptors 1 and 2 on pipes (unless the options map
// them already), collects both and reaps the child. Gives up after 20 s so
// that a child stuck between fork and exec fails the test instead of hanging.
ChildRun run(CreateProcessOptions opts) {
    ChildRun r;
    int out[2], err[2];
    // O_CLOEXEC keeps the original pipe ends out of the started program; the copies that dup2
    // makes on 1 and 2 do not inherit the flag and survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
    // The key is the number in the child, the value the parent's descriptor. opts is this
    // function's own copy, so the two mappings never show up in the caller's options.
    opts.fd_dup(1, out[1]).fd_dup(2, err[1]);
    // The parent's write ends must be closed right after this call: while one stays open, the
    // reads below never see end of file and the loop lasts until the deadline.
    r.rc = vorn::sys_create_process(opts, &r.pid);
    ::close(out[1]);
    ::close(err[1]);
    // One deadline covers both the reading and the wait for the exit, so the two together get 20
    // s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct pollfd pfd[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* dest[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0 && std::chrono::steady_clock::now() < deadline) {
        // The 200 ms timeout brings the loop back to the deadline check even when the child writes
        // nothing; an interrupted poll is simply tried again.
        if (::poll(pfd, 2, 200) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A finished pipe has fd -1, which poll ignores. End of file arrives as POLLHUP, which
            // poll reports without being asked, so testing for any event is enough.
            if (pfd[i].fd < 0 || pfd[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(pfd[i].fd, buf, sizeof buf);
            if (n > 0) {
                dest[i]->append(buf, static_cast<size_t>(n));
            } else {
                ::close(pfd[i].fd);
                pfd[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& p : pfd)
        if (p.fd >= 0) ::close(p.fd);
    if (r.rc != 0 || r.pid <= 0) return r;
    int wstatus = 0;
    // End of file on both pipes does not mean the child has ended, since it may close its output
    // and run on. WNOHANG returns 0 while it still runs, which leaves room to check the deadline.
    while (::waitpid(r.pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(r.pid, SIGKILL);
            ::waitpid(r.pid, &wstatus, 0);
            ADD_FAILURE() << "child did not finish";
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return r;
}

CreateProcessOptions shell(const std::string& script) {
    CreateProcessOptions o;
    // With sh -c, arguments added after the script become $0, $1 and so on, which the cases use to
    // see what was appended.
    o.path("/bin/sh").arg("-c", script);
    return o;
}

// Without O_CLOEXEC an exec would leave the descriptor open, so when a child finds it closed, the
// code under test closed it.
int open_devnull() { return ::open("/dev/null", O_RDONLY); }  // inheritable on purpose

TEST(vorn_Process, SettersAndDefaults) {
    CreateProcessOptions o;
    EXPECT_EQ(o.name(), "");
    EXPECT_EQ(o.path(), "");
    EXPECT_EQ(o.cwd(), "");
    EXPECT_TRUE(o.args().empty());
    EXPECT_TRUE(o.env().empty());
    EXPECT_TRUE(o.fd_dup().empty());
    EXPECT_EQ(o.closure(), nullptr);
    EXPECT_EQ(o.on_fork(0), 0);

    // A single string is split at its first equals sign: "A=B=C" gives A the value "B=C", "=x"
    // gives an empty name, and "NAME" gives an empty value. Setting K twice keeps the later value.
    o.env("A=B=C").env("=x").env("NAME").env("K", "1").env("K", "2");
    EXPECT_EQ(o.env(),
              (CreateProcessOptions::EnvMap{{"A", "B=C"}, {"", "x"}, {"NAME", ""}, {"K", "2"}}));
    o.unsetenv("K").unsetenv("NOT_THERE");
    EXPECT_EQ(o.env().count("K"), 0u);

    // Unlike env, the first mapping of a child descriptor wins: 1 stays on 5 and the later 7 is
    // dropped. run() relies on this to leave a case's own mapping of 1 or 2 in place.
    o.fd_dup(1, 5).fd_dup(1, 7).fd_dup(0, 3);
    EXPECT_EQ(o.fd_dup(), (CreateProcessOptions::FdDupMap{{0, 3}, {1, 5}}));
    o.clear_fdmap();
    EXPECT_TRUE(o.fd_dup().empty());

    o.path("/bin/x").arg("-v").arg("--level", "3");
    EXPECT_EQ(o.args(), (CreateProcessOptions::Args{"-v", "--level", "3"}));
    // Assigning the object's own list back must neither empty nor double it.
    o.args(o.args());
    EXPECT_EQ(o.args().size(), 3u);
    // An empty command line changes nothing, while a non-empty one sets the path from its first
    // element and replaces the arguments with the rest.
    o.cmdline({});
    EXPECT_EQ(o.path(), "/bin/x");
    EXPECT_EQ(o.args().size(), 3u);
    o.cmdline({"/bin/y", "a", "b"});
    EXPECT_EQ(o.path(), "/bin/y");
    EXPECT_EQ(o.args(), (CreateProcessOptions::Args{"a", "b"}));

    int data = 0;
    // The closure is kept as a pointer, so the callback reads data when it is called, not when it
    // is registered: 1 + 41 gives 42.
    o.closure(&data).fork_cb([](int pid, CreateProcessOptions& self) {
        return pid + *static_cast<int*>(self.closure());
    });
    data = 41;
    EXPECT_EQ(o.on_fork(1), 42);
}

TEST(vorn_Process, EmptyPathForksNothing) {
    qv_test::LogCapture log;
    CreateProcessOptions o;
    o.arg("x");
    int pid = -77;
    // 22 is EINVAL on Linux. The caller's pid variable must be left untouched on this path.
    EXPECT_EQ(vorn::sys_create_process(o, &pid), 22);
    EXPECT_EQ(pid, -77);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"no path given for create process"});
}

TEST(vorn_Process, ChildSeesNameArgumentsEnvironmentAndDirectory) {
    qv_test::TempDir dir;
    qv_test::ScopedEnv inherited("QVPROC_INHERITED", std::string("inh"));
    qv_test::ScopedEnv replaced("QVPROC_OVER", std::string("old"));
    // The kernel ends each argument in cmdline with a NUL, which tr turns into a bar. The two NAME
    // expansions print "set" for a variable that exists but is empty, and "unset" for one that is
    // missing.
    CreateProcessOptions o = shell(
        "tr '\\0' '|' < /proc/$$/cmdline; echo; "
        "echo \"A=$A NAME=${NAME-unset}${NAME+set} OVER=$QVPROC_OVER INH=$QVPROC_INHERITED\"; pwd");
    o.name("custom-zero").arg("first", "second");
    // unsetenv only takes back an addition made in the options. The variable inherited from the
    // parent still reaches the child, hence INH=inh below.
    o.env("A=B=C").env("NAME").env("QVPROC_OVER", "new").unsetenv("QVPROC_INHERITED");
    o.cwd(dir.str());

    const ChildRun r = run(o);
    ASSERT_EQ(r.rc, 0);
    EXPECT_GT(r.pid, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string script = o.args()[1];
    EXPECT_EQ(r.out, "custom-zero|-c|" + script + "|first|second|\n" +
                         "A=B=C NAME=set OVER=new INH=inh\n" +
                         std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(r.err, "");
    // The parent's options are left as they were.
    EXPECT_EQ(o.fd_dup().size(), 0u);
}

TEST(vorn_Process, ChildKeepsOnlyStandardAndMappedDescriptors) {
    const int extra = open_devnull();
    const int same = open_devnull();
    const int src = open_devnull();
    // If a standard descriptor were closed in the test process, open would hand out its number,
    // and the expected lines for 0 to 2 would contradict those for the three files.
    ASSERT_GE(extra, 3);
    CreateProcessOptions o = shell("for n in 0 1 2 " + std::to_string(extra) + " " +
                                   std::to_string(same) + " " + std::to_string(src) +
                                   " 9; do if [ -e /proc/$$/fd/$n ]; then echo \"$n open\"; else "
                                   "echo \"$n closed\"; fi; done; "
                                   "readlink /proc/$$/fd/9");
    // A descriptor mapped to itself needs no duplication but must still be spared from closing.
    // src is the opposite case: it lives on as 9 and is closed under its own number.
    o.fd_dup(same, same).fd_dup(9, src);
    const ChildRun r = run(o);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 open\n1 open\n2 open\n" + std::to_string(extra) + " closed\n" +
                         std::to_string(same) + " open\n" + std::to_string(src) +
                         " closed\n9 open\n/dev/null\n");
    ::close(extra);
    ::close(same);
    ::close(src);
}

// Changes the environment and the options from inside the child.
int hook_changes_child(int pid, CreateProcessOptions& opts) {
    // A non-zero return ends the child with that number as its status, so a call with the wrong
    // pid shows up as status 9.
    if (pid != 0) return 9;
    ::setenv("QVPROC_HOOK", "by-hook", 1);
    ::setenv("QVPROC_BOTH", "by-hook", 1);
    ::unsetenv("QVPROC_DROPPED");
    opts.arg("arg-by-hook").env("QVPROC_OPT", "opt-by-hook");
    return 0;
}

// The hook runs first; the program then starts with the environment as it
// stands after it (the options' additions on top) and the options as the
// hook left them.
TEST(vorn_Process, WhatTheForkHookChangesReachesTheProgram) {
    qv_test::ScopedEnv dropped("QVPROC_DROPPED", std::string("inherited"));
    CreateProcessOptions o =
        shell("echo \"$QVPROC_HOOK ${QVPROC_DROPPED-unset} $QVPROC_BOTH $QVPROC_OPT $0\"");
    o.env("QVPROC_BOTH", "by-options").fork_cb(hook_changes_child);
    const ChildRun r = run(o);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "by-hook unset by-options opt-by-hook arg-by-hook\n");
    EXPECT_EQ(r.err, "");
    // The parent's own environment and options are left as they were.
    EXPECT_EQ(std::getenv("QVPROC_HOOK"), nullptr);
    EXPECT_STREQ(std::getenv("QVPROC_DROPPED"), "inherited");
    // The hook's extra argument went into the child's copy of the options; here there are still
    // just "-c" and the script.
    EXPECT_EQ(o.args().size(), 2u);
}

int hook_exit_3(int pid, CreateProcessOptions& opts) {
    if (pid != 0 || opts.closure() == nullptr) return 9;
    return 3;
}

TEST(vorn_Process, ChildExitStatusesAndFailureLines) {
    int token = 0;
    struct Case {
        const char* what;
        CreateProcessOptions opts;
        // 2 and 13 are the error numbers of the failed exec, 255 stands for a refused environment
        // entry, and 0 shows that the program ran despite the reported failure.
        int status;
        // For the hook case the path, directory and environment are all bad, so an empty text
        // proves that the hook ended the child before any of them was tried. The two-argument env
        // does not split its name, which is how "B=C" gets through to be refused.
        std::string err;
    } cases[] = {
        {"hook ends the child first",
         CreateProcessOptions()
             .path("/nonexistent/prog")
             .cwd("/nonexistent/dir")
             .env("=x")
             .fork_cb(hook_exit_3)
             .closure(&token),
         3, ""},
        {"missing program", CreateProcessOptions().path("/nonexistent/prog"), 2,
         "ERROR \"/nonexistent/prog\" failed to start, err[2] No such file or directory\n"},
        {"environment failure", CreateProcessOptions().path("/bin/true").env("=x").env("B", "1"),
         255, "ERROR Error when assigning environment variables:  = x\n"},
        {"name with equals sign",
         CreateProcessOptions().path("/bin/true").env("A", "1").env("B=C", "2"), 255,
         "ERROR Error when assigning environment variables: B=C = 2\n"},
        {"chdir failure goes on", CreateProcessOptions().path("/bin/true").cwd("/nonexistent/dir"),
         0, "ERROR chdir /nonexistent/dir err: 2\n"},
        {"dup2 failure goes on", CreateProcessOptions().path("/bin/true").fd_dup(7, 999), 0,
         "ERROR dup2 error Bad file descriptor\n"},
        {"exec failure number", CreateProcessOptions().path("/dev/null"), 13,
         "ERROR \"/dev/null\" failed to start, err[13] Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ChildRun r = run(c.opts);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

// The child must not need any lock another thread of the parent may hold at
// the fork: here the logger's lock and the global lock are held throughout,
// while the child has failures to report.
TEST(vorn_Process, ChildReportsFailuresWhileParentThreadHoldsLoggerLock) {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    // fork copies only the calling thread, so in the child nobody would ever release these locks.
    // The parent's side of the start must not need them either, because the holder lets go only
    // after run() returns.
    std::thread holder([&] {
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        pthread_mutex_lock(&vorn::vorn_logger_lock);
        {
            std::unique_lock<std::mutex> lk(m);
            held = true;
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
        }
        pthread_mutex_unlock(&vorn::vorn_logger_lock);
        pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    });
    {
        std::unique_lock<std::mutex> lk(m);
        // held is set only after both locks are taken, so the fork cannot happen before the holder
        // owns them.
        cv.wait(lk, [&] { return held; });
    }
    const ChildRun r =
        run(CreateProcessOptions().path("/nonexistent/prog").cwd("/nonexistent/dir"));
    {
        std::lock_guard<std::mutex> lk(m);
        release = true;
    }
    cv.notify_all();
    holder.join();
    // The checks come after the join because a failed ASSERT returns at once, and destroying a
    // thread that is still joinable ends the whole process.
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "ERROR chdir /nonexistent/dir err: 2\n"
              "ERROR \"/nonexistent/prog\" failed to start, err[2] No such file or directory\n");
}

// Runs `body` in a forked child (no exec) and returns its exit status.
template <class F>
int in_child(F body) {
    const pid_t pid = ::fork();
    // _exit skips exit handlers and buffered output copied from the parent, and keeps the child
    // from running on into the remaining tests. Only the low 8 bits of the result reach the
    // parent.
    if (pid == 0) ::_exit(body());
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(vorn_Process, SysExecUsesEnvironmentAsItStands) {
    EXPECT_EQ(
        in_child([] {
            ::setenv("QVPROC_EXEC", "7", 1);
            vorn::sys_exec(CreateProcessOptions().path("/bin/sh").arg("-c", "exit $QVPROC_EXEC"));
            // Reached only when the exec fails, since a successful one never returns; the 7 comes
            // from the shell expanding the variable set just before.
            return 100;
        }),
        7);
    EXPECT_EQ(
        in_child([] {
            qv_test::LogCapture log;
            const int e = vorn::sys_exec(CreateProcessOptions().path("/nonexistent/prog"));
            if (e != 2) return 10;
            if (log.lines() !=
                std::vector<std::string>{
                    "\"/nonexistent/prog\" failed to start, err[2] No such file or directory"})
                return 11;
            return 0;
        }),
        0);
}

TEST(vorn_Process, CloseAllFilesKeepsTheAllowedSet) {
    EXPECT_EQ(in_child([] {
                  const int a = open_devnull(), b = open_devnull(), c = open_devnull();
                  // The kept descriptor lies between two that must go, so closing has to work on
                  // both sides of a gap.
                  const std::set<int> keep = {0, 1, 2, b};
                  if (vorn::close_all_files(&keep) != 0) return 10;
                  if (is_open(a) || is_open(c)) return 11;
                  if (!is_open(b) || !is_open(0) || !is_open(2)) return 12;
                  return 0;
              }),
              0);
    EXPECT_EQ(in_child([] {
                  if (vorn::close_all_files(nullptr) != 0) return 10;
                  return is_open(0) || is_open(1) || is_open(2) ? 11 : 0;
              }),
              0);
    // More descriptors than the child's fixed list holds.
    EXPECT_EQ(in_child([] {
                  struct rlimit rl;
                  ::getrlimit(RLIMIT_NOFILE, &rl);
                  // The files opened here plus those already open need a soft limit of about 2100.
                  // A soft limit of 1024 under a hard limit of 4096 becomes 2100; with a hard
                  // limit of 1500 the opens run out and the child returns 20.
                  if (rl.rlim_cur < 2100) {
                      rl.rlim_cur = rl.rlim_max < 2100 ? rl.rlim_max : 2100;
                      ::setrlimit(RLIMIT_NOFILE, &rl);
                  }
                  std::vector<int> fds;
                  for (int i = 0; i < 2000; ++i) {
                      const int fd = open_devnull();
                      if (fd < 0) return 20;
                      fds.push_back(fd);
                  }
                  const std::set<int> keep = {0, 1, 2, fds[1500]};
                  if (vorn::close_all_files(&keep) != 0) return 10;
                  for (int fd : fds)
                      if (fd != fds[1500] && is_open(fd)) return 11;
                  return is_open(fds[1500]) && is_open(1) ? 0 : 12;
              }),
              0);
}

TEST(vorn_Process, CloseFd) {
    const int fd = open_devnull();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(vorn::close_fd(fd), 0);
    EXPECT_EQ(vorn::close_fd(fd), -1);
}

TEST(vorn_Process, UserAndExecutableNames) {
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(vorn::sys_getusername(), pw->pw_name);
    EXPECT_EQ(vorn::sys_getexename(), std::filesystem::read_symlink("/proc/self/exe").string());
}

// Starts a hard link (or copy) of this test program below a path longer than
// 512 bytes, running only this case with QVPROC_PRINT_EXENAME set, in which
// mode the case prints the program's executable name and ends.
TEST(vorn_Process, LongExecutablePathIsCut) {
    // This branch has to come first: the copy started below runs this same case, and without it
    // each copy would start another.
    if (std::getenv("QVPROC_PRINT_EXENAME") != nullptr) {
        const std::string name = "EXENAME:" + vorn::sys_getexename() + "\n";
        (void)!::write(1, name.data(), name.size());
        vorn::sys_exit_no_cleanup(0);
    }
    qv_test::TempDir dir;
    // Each step adds 61 characters, a slash and 60 letters, so a 20-character start ends at 630
    // after ten steps. Single names stay short enough for the file system while the whole path
    // passes 512.
    std::filesystem::path deep = dir.path();
    while (deep.string().size() < 600) deep /= std::string(60, 'd');
    std::filesystem::create_directories(deep);
    const std::filesystem::path copy = deep / "vorn_process_test_copy";
    std::error_code ec;
    // The link in /proc is resolved first so that the program file itself is linked. A hard link
    // cannot cross file systems, hence the copy as second try, which resets ec when it succeeds.
    std::filesystem::create_hard_link(std::filesystem::read_symlink("/proc/self/exe"), copy, ec);
    if (ec) std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), copy, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);

    const ChildRun r = run(CreateProcessOptions()
                               .path(copy.string())
                               .arg("--gtest_filter=vorn_Process.LongExecutablePathIsCut")
                               .env("QVPROC_PRINT_EXENAME", "1"));
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_GT(copy.string().size(), 512u);
    // The child's own output carries the test runner's lines as well.
    const std::string::size_type at = r.out.find("EXENAME:");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The 8 skips "EXENAME:", and the name runs up to the next newline.
    EXPECT_EQ(r.out.substr(at + 8, r.out.find('\n', at) - at - 8), copy.string().substr(0, 512));
}

}  // namespace
