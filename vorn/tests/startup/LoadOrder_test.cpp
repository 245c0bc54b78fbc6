// The framework's load-time steps run in their listed order, at load and at
// exit, whatever order the library's objects were linked in. This file is
// built twice: against the test library and against the same objects linked
// in another order (quillora_shuffled: the steps' units in reverse, the
// areas reversed). A child process of this executable records what it sees:
// libcurl's initialisation (interposed here) happens before main and after
// the LOGGER_* settings were applied; at exit the HTTP archive is closed
// before the network thread stops, the network thread stops before libcurl is
// cleaned up, and the default loop's clean-up still reads the environment
// snapshot; the log's writer writes the record queued as main returns before
// all of them, which the writer may need (a sink that ships through the
// network thread). HTTP_TIMING is read at load: the child clears it in main
// and still times at the level it had.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "qv_test_util.h"
#include "vorn/http/vorn_HttpTiming.h"
#include "vorn/http/vorn_NetThreadManager.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/logwrite/internal/vorn_LoggerAccess.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/proc/vorn_Env.h"
#include "vorn/sys/vorn_sys_thread.h"

extern char** environ;

namespace {

const char* const kRecordVar = "QV_LOAD_ORDER_RECORD";  // the child's record file
const char* const kProbeVar = "QV_LOAD_ORDER_PROBE";

// Appends one line to the child's record; nothing in the test's own process.
// Runs before and after the executable's static objects live: plain calls only.
void note(const std::string& line) {
    const char* path = std::getenv(kRecordVar);
    if (path == nullptr) return;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    if (::write(fd, text.data(), text.size()) < 0) {
        // The parent reports the missing line.
    }
    ::close(fd);
}

template <class Fn>
Fn next_definition(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

std::string archive_state() {
    std::ifstream in(std::getenv("HTTP_TIMING_ARCHIVE_FILENAME"));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() >= 2 && text.compare(text.size() - 2, 2, "]}") == 0 ? "archive closed"
                                                                           : "archive open";
}

struct NetworkThread {
    vorn::sys_threadfxn fn;
    void* arg;
};

unsigned run_network_thread(void* p) {
    const NetworkThread thread = *static_cast<NetworkThread*>(p);
    delete static_cast<NetworkThread*>(p);
    const unsigned rc = thread.fn(thread.arg);
    note("network thread ended, " + archive_state());
    return rc;
}

int start_network_thread(vorn::sys_thread_t* id, vorn::sys_threadfxn fn, void* arg) {
    return vorn::sys_thread_create(id, &run_network_thread, new NetworkThread{fn, arg});
}

void on_default_loop_cleanup(vorn::Selector2*, void*) {
    note("default loop, environment " + vorn::getenv(kProbeVar));
}

// The writer's sink: slow on the record queued as main returns, so that
// only a wait at exit has it noted, and only one before the library's
// clean-ups has it noted before theirs.
void noting_sink(const vorn::Logger::Message* recs, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (recs[i].m_msg == "queued at exit") {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            note("writer wrote the record queued at exit");
        }
    }
}

void started(vorn::NetThreadManager*, void* closure) {
    static_cast<std::atomic<bool>*>(closure)->store(true);
}

// The child: leaves work for each exit step to show its turn.
int run_child() {
    note("main");
    // The timing level was read at load: clearing the variable now changes
    // nothing, and the archive below is still written.
    ::unsetenv("HTTP_TIMING");
    note("timing level " + std::to_string(vorn::HttpTiming::level()));
    vorn::getenv(kProbeVar);  // builds the environment snapshot ("before")
    ::setenv(kProbeVar, "after", 1);
    vorn::HttpTiming::create("GET", "http://127.0.0.1/")->complete(0);  // opens the archive
    vorn::NetThreadManager::set_thread_starter(&start_network_thread);
    std::atomic<bool> running{false};
    if (vorn::NetThreadManager::post_task_checked(&started, &running) != 0) return 2;
    while (!running.load()) std::this_thread::yield();
    vorn::Selector2::get_default()->add_deferred_call(&on_default_loop_cleanup, nullptr);
    vorn::Logger::set_log_sink(&noting_sink);
    if (vorn::Detail::logger_start_writer() != 0) return 3;
    VORN_WARN("queued at exit");
    return 0;
}

// Runs this executable as the child with the given extra environment, within
// a bound; its record's lines.
std::vector<std::string> child_record(const std::string& dir,
                                      const std::vector<std::string>& vars) {
    const std::string record = dir + "/record";
    std::vector<std::string> env_text = vars;
    env_text.push_back(std::string(kRecordVar) + "=" + record);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& s : env_text) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return {"spawn failed"};
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return {"child did not end within 60 s"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        lines.push_back("child status " + std::to_string(status));
    return lines;
}

}  // namespace

// libcurl's initialisation as the library calls it: noted in the child, with
// the logger's level at that moment.
extern "C" CURLcode curl_global_init(long flags) {
    note("curl_global_init, log level " +
         std::to_string(static_cast<uint32_t>(vorn::g_currloglevel)));
    static const auto real = next_definition<CURLcode (*)(long)>("curl_global_init");
    return real(flags);
}

extern "C" void curl_global_cleanup(void) {
    note("curl_global_cleanup");
    static const auto real = next_definition<void (*)(void)>("curl_global_cleanup");
    real();
}

TEST(LoadOrder, StepsRunInTheirListedOrderAtLoadAndAtExit) {
    qv_test::TempDir dir;
    const std::vector<std::string> record = child_record(
        dir.str(), {"LOGGER_SEVERITY=WARN", std::string(kProbeVar) + "=before", "HTTP_TIMING=8",
                    "HTTP_TIMING_ARCHIVE_FILENAME=" + dir.str() + "/a.har"});
    const std::vector<std::string> expected = {
        "curl_global_init, log level " + std::to_string(static_cast<int>(vorn::VORN_LOG_WARN)),
        "main",
        "timing level 8",
        "writer wrote the record queued at exit",
        "network thread ended, archive closed",
        "curl_global_cleanup",
        "default loop, environment before",
    };
    EXPECT_EQ(record, expected);
}

int main(int argc, char** argv) {
    if (std::getenv(kRecordVar) != nullptr) return run_child();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
