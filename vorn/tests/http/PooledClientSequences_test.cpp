// Random sequences over the network thread's pooled clients, each chosen by
// a std::mt19937 from a seed (QV_SEQUENCE_SEEDS: a comma-separated list, else
// a built-in set): pooled requests started, cancelled and dropped on the
// network thread, callbacks that restart, cancel or drop their own or
// another client or make a blocking call there, blocking clients on threads
// of their own (some deleted by another thread), cleanup() (under
// vorn_global_lock_r or not), and the process's exit in a child process
// (this executable started again for its own case), some while another
// thread is in cleanup(). Every
// request started is answered by exactly one final callback with its
// response bound, and nothing hangs. A failure names the seed and its steps.
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qv_hang_guard.h"
#include "qv_http_script_server.h"
#include "vorn/http/vorn_HttpClient.h"
#include "vorn/http/vorn_NetThreadManager.h"
#include "vorn/sys/vorn_sys_mutex.h"

namespace {
namespace pooled_sequences {  // names of its own in the area's unity build

using vorn::HttpConnectionPool;
using vorn::NetThreadManager;

std::vector<unsigned> sequence_seeds() {
    std::vector<unsigned> seeds;
    const char* env = std::getenv("QV_SEQUENCE_SEEDS");
    if (env != nullptr) {
        std::stringstream in(env);
        std::string item;
        while (std::getline(in, item, ','))
            if (!item.empty()) seeds.push_back(static_cast<unsigned>(std::stoul(item)));
    }
    // Built in: exits under the lock with cleanup() on another thread (4, 6),
    // an exit under the lock (8), exits in flight (5, 9).
    if (seeds.empty()) seeds = {4, 5, 6, 8, 9};
    return seeds;
}

enum Hook { NONE, RESTART, CANCEL_OTHER, DROP_SELF, DROP_OTHER, BLOCKING_CALL, HOOKS };
const char* const kHookNames[HOOKS] = {"none",      "restart",    "cancel-other",
                                       "drop-self", "drop-other", "blocking-call"};
const int kSlots = 6;

struct Scene;

// One pooled client's place; touched on the network thread only (and on the
// test's thread once that thread has been stopped).
struct Slot : HttpConnectionPool::ResponseDelegate {
    Scene* scene = nullptr;
    int index = 0;
    Hook hook = NONE;
    int other = 0;
    HttpConnectionPool::ClientReference ref;
    unsigned generation = 0;  // of the network thread whose pool made ref
    bool pending = false;
    void on_response(HttpConnectionPool::Client& c) override;
};

struct Scene {
    std::string url;
    Slot slots[kSlots];
    std::vector<std::string> faults;  // network thread, or after its stop
};

vorn::HttpRequest2 request_to(const std::string& url) {
    vorn::HttpRequest2 r;
    r.url().reset(url);
    r.request_timeout(1);
    return r;
}

void Slot::on_response(HttpConnectionPool::Client& c) {
    const std::string me = "slot " + std::to_string(index) + ": ";
    if (!ref || &*ref != &c) scene->faults.push_back(me + "callback for a client it dropped");
    if (!pending) scene->faults.push_back(me + "final callback without a request");
    if (c.response() == nullptr || c.response_content() == nullptr)
        scene->faults.push_back(me + "final callback without its response");
    pending = false;
    Slot& o = scene->slots[other];
    switch (hook) {
        case RESTART:
            pending = c.send_request(request_to(scene->url + "again")) == 0;
            break;
        case CANCEL_OTHER:
            if (o.ref) o.ref->cancel();
            o.pending = false;
            break;
        case DROP_SELF:
            ref = HttpConnectionPool::ClientReference();
            break;
        case DROP_OTHER:
            o.ref = HttpConnectionPool::ClientReference();
            o.pending = false;
            break;
        case BLOCKING_CALL: {
            vorn::HttpClient blocking;
            if (blocking.get(scene->url + "blocking") != nullptr)
                scene->faults.push_back(me + "a blocking call on the network thread was answered");
            break;
        }
        default:
            break;
    }
}

struct SlotOp {
    enum Kind { START, CANCEL, DROP, CAP } kind;
    Scene* scene;
    int slot;
    Hook hook;
    int other;
    unsigned generation;
    unsigned cap;
};

void run_slot_op(NetThreadManager* mgr, void* closure) {
    std::unique_ptr<SlotOp> op(static_cast<SlotOp*>(closure));
    Slot& s = op->scene->slots[op->slot];
    switch (op->kind) {
        case SlotOp::START:
            if (!s.ref || s.generation != op->generation) {
                s.ref = mgr->connection_pool().allocate(&s);
                s.generation = op->generation;
            }
            s.hook = op->hook;
            s.other = op->other;
            s.pending =
                s.ref->send_request(request_to(op->scene->url + std::to_string(op->slot))) == 0;
            break;
        case SlotOp::CANCEL:
            if (s.ref) s.ref->cancel();
            s.pending = false;
            break;
        case SlotOp::DROP:
            s.ref = HttpConnectionPool::ClientReference();
            s.pending = false;
            break;
        case SlotOp::CAP:
            mgr->connection_pool().reset_options(
                vorn::HttpConnectionPoolOptions().connections_max(op->cap).connections_mid(0));
            break;
    }
}

// Scripts for the connections, chosen by the seed: answered, answered late,
// never answered, a body that never ends, closed, reset.
void script_server(qv_test::HttpScriptServer& srv, std::mt19937& rng) {
    const std::string ok = qv_test::HttpScriptServer::response("HTTP/1.1 200 OK", {}, "ok");
    for (int i = 0; i < 60; ++i) {
        qv_test::HttpConnScript& s = srv.on_connection();
        switch (rng() % 6) {
            case 0:
                s.respond(ok).respond(ok);
                break;
            case 1:
                s.read_request().pause_ms(30).send(ok);
                break;
            case 2:
                s.read_request();
                break;
            case 3:
                s.read_request().send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
                break;
            case 4:
                s.read_request().close();
                break;
            default:
                s.read_request().reset();
                break;
        }
    }
}

// Blocking clients on threads of their own: a request read to its end, or
// one handed to another thread that deletes it meanwhile.
void blocking_request(const std::string& url, bool delete_elsewhere, int delay_ms,
                      std::vector<std::thread>& threads) {
    if (!delete_elsewhere) {
        threads.emplace_back([url] {
            vorn::HttpClient client;
            vorn::HttpResponse2* r = client.request(request_to(url));
            if (r != nullptr) (void)r->body().size();  // waits for the whole body
        });
        return;
    }
    auto* client = new vorn::HttpClient();
    threads.emplace_back([client, url, delay_ms] {
        client->send_request(request_to(url));
        std::thread deleter([client, delay_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            delete client;
        });
        deleter.join();
    });
}

class PooledClientSequences : public ::testing::Test {
protected:
    void TearDown() override { NetThreadManager::cleanup(); }
};

// Stops the network thread (maybe under vorn_global_lock_r) and checks that
// every request started was answered.
void stop_and_check(Scene& scene, bool under_lock, std::ostringstream& steps) {
    steps << (under_lock ? "cleanup-locked " : "cleanup ");
    {
        qv_test::HangGuard guard("cleanup() in a pooled-client sequence", 10);
        if (under_lock) pthread_mutex_lock(&vorn::vorn_global_lock_r);
        NetThreadManager::cleanup();
        if (under_lock) pthread_mutex_unlock(&vorn::vorn_global_lock_r);
    }
    for (Slot& s : scene.slots)
        if (s.pending) scene.faults.push_back("slot " + std::to_string(s.index) + ": never told");
}

// One sequence; returns in the child with the process's end.
void run_sequence(unsigned seed, std::mt19937& rng, const std::string& url, Scene& scene,
                  std::ostringstream& steps, std::vector<std::thread>& threads, int ops) {
    unsigned generation = 1;
    scene.url = url;
    for (int i = 0; i < kSlots; ++i) {
        scene.slots[i].scene = &scene;
        scene.slots[i].index = i;
    }
    (void)seed;
    for (int n = 0; n < ops; ++n) {
        const unsigned what = rng() % 16;
        const int slot = static_cast<int>(rng() % kSlots);
        if (what < 7) {
            const Hook hook = static_cast<Hook>(rng() % HOOKS);
            const int other = static_cast<int>(rng() % kSlots);
            steps << "start" << slot << "(" << kHookNames[hook] << "," << other << ") ";
            NetThreadManager::post_task(
                &run_slot_op, new SlotOp{SlotOp::START, &scene, slot, hook, other, generation, 0});
        } else if (what < 9) {
            steps << "cancel" << slot << " ";
            NetThreadManager::post_task(
                &run_slot_op, new SlotOp{SlotOp::CANCEL, &scene, slot, NONE, 0, generation, 0});
        } else if (what < 10) {
            steps << "drop" << slot << " ";
            NetThreadManager::post_task(
                &run_slot_op, new SlotOp{SlotOp::DROP, &scene, slot, NONE, 0, generation, 0});
        } else if (what < 11) {
            const unsigned cap = 1 + rng() % 3;
            steps << "cap" << cap << " ";
            NetThreadManager::post_task(
                &run_slot_op, new SlotOp{SlotOp::CAP, &scene, slot, NONE, 0, generation, cap});
        } else if (what < 13) {
            const bool elsewhere = rng() % 2 == 0;
            const int delay = static_cast<int>(rng() % 40);
            steps << (elsewhere ? "blocking-deleted" : "blocking") << " ";
            blocking_request(url + "b", elsewhere, delay, threads);
        } else if (what < 14) {
            stop_and_check(scene, rng() % 2 == 0, steps);
            ++generation;
        } else {
            const int ms = static_cast<int>(rng() % 30);
            steps << "sleep" << ms << " ";
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    }
}

std::atomic<bool> g_task_waits{false};
void take_global_lock(NetThreadManager*, void*) {
    g_task_waits = true;
    pthread_mutex_lock(&vorn::vorn_global_lock_r);
    pthread_mutex_unlock(&vorn::vorn_global_lock_r);
}

// The child's part (run only in a child process the sequence test starts,
// which names it in QV_SEQUENCE_CHILD as "seed mode url"): a short sequence,
// then exit() with its requests in flight; in modes 7 and 8 under
// vorn_global_lock_r that a task waits for (the clean-up waits its 3 s), in
// mode 8 while another thread's cleanup() waits for that task.
TEST_F(PooledClientSequences, ChildExitsWithRequestsInFlight) {
    const char* arg = std::getenv("QV_SEQUENCE_CHILD");
    if (arg == nullptr) GTEST_SKIP() << "run by the sequence test in a child process";
    unsigned seed = 0, mode = 0;
    std::string url;
    std::istringstream(arg) >> seed >> mode >> url;
    std::mt19937 rng(seed);
    Scene scene;
    std::ostringstream steps;
    std::vector<std::thread> threads;
    run_sequence(seed, rng, url, scene, steps, threads, 12);
    if (mode >= 7) {
        pthread_mutex_lock(&vorn::vorn_global_lock_r);
        NetThreadManager::post_task(&take_global_lock, nullptr);
        while (!g_task_waits) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (mode == 8) {
        std::atomic<bool> called{false};
        threads.emplace_back([&called] {
            called = true;
            NetThreadManager::cleanup();
        });
        while (!called) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // it waits now
    }
    for (std::thread& t : threads) t.detach();
    std::exit(0);
}

// Starts this executable again for the child's part, with the seed, the mode
// and the server's URL (a fresh process: no lock of another thread of this
// one can be held in it).
pid_t start_child(unsigned seed, unsigned mode, const std::string& url) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QV_SEQUENCE_CHILD=", 18) != 0) env_text.push_back(*e);
    env_text.push_back("QV_SEQUENCE_CHILD=" + std::to_string(seed) + " " + std::to_string(mode) +
                       " " + url);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=PooledClientSequences.ChildExitsWithRequestsInFlight";
    char* argv[] = {&exe[0], &filter[0], nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

TEST_F(PooledClientSequences, RandomSequencesEndWithEveryRequestAnswered) {
    for (unsigned seed : sequence_seeds()) {
        std::mt19937 rng(seed);
        std::ostringstream steps;
        NetThreadManager::cleanup();
        qv_test::HttpScriptServer srv;
        script_server(srv, rng);
        srv.start();
        const std::string url = srv.url("/s");

        // The process's exit in a child, with requests in flight: 0, 1: no
        // child; 2 to 6: exit with requests in flight; 7: the exit under the
        // lock; 8: the same while another thread is in cleanup().
        const unsigned child_mode = rng() % 9;
        if (child_mode >= 2) {
            const pid_t pid = start_child(rng(), child_mode, srv.url("/c"));
            ASSERT_GT(pid, 0);
            int status = 0;
            // 30 s: on a loaded machine starting the child and its sequence
            // alone may take more than 10 s before the exit's 3 s wait.
            const bool ended = qv_test::wait_child(pid, 30000, &status);
            EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "seed " << seed << ": the child's exit (mode " << child_mode
                << ") hung or failed, status " << status;
        }

        Scene scene;
        std::vector<std::thread> threads;
        SCOPED_TRACE("seed " + std::to_string(seed));
        run_sequence(seed, rng, url, scene, steps, threads, 40);
        stop_and_check(scene, rng() % 2 == 0, steps);
        {
            qv_test::HangGuard guard("blocking clients of a pooled-client sequence", 10);
            for (std::thread& t : threads) t.join();
            NetThreadManager::cleanup();
        }
        for (Slot& s : scene.slots) s.ref = HttpConnectionPool::ClientReference();
        EXPECT_EQ(scene.faults, std::vector<std::string>()) << "steps: " << steps.str();
        srv.stop();
    }
}

}  // namespace pooled_sequences
}  // namespace
