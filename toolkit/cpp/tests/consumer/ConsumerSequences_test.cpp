// Random sequences of the consumer facade's operations against the loopback
// feed peer, each seed in a process of its own that ends by exit(): event
// and message callbacks that call back in (the next operation, a
// synchronous call) or delete their consumer, deletions from the main
// thread and from plain threads, and exit() from the main thread (with the
// consumer alive, or while a plain thread deletes it) or from the event
// callback. After a deletion from another thread has returned, no callback
// of that consumer runs. Seeds: QV_SEQUENCE_SEEDS (comma-separated), else a
// fixed set; each child writes its steps to stderr, shown on failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZQConsumer.h"
#include "consumer_peer_fixture.h"

namespace {

using consumer_peer::ConsumerPeer;
using Tervane::Quillora::Error;
using Tervane::Quillora::Event;
using Tervane::Quillora::ZQConsumer;

const char* const SEQUENCE_TOPIC = "1|FX|";

// What the next event callback does, once.
enum Action { NOTHING, STOP_ASYNC, STOP_SYNC, SUBSCRIBE_ASYNC, SLOW, DELETE_SELF, EXIT, ACTIONS };
const char* const ACTION_NAMES[] = {"nothing", "stop_async",    "stop", "subscribe_async",
                                    "slow",    "delete itself", "exit"};

// One per consumer, kept to the end of the process: callbacks may still
// reach it while their consumer goes.
struct Closure {
    ZQConsumer* self = nullptr;
    std::atomic<int> running{0};
    std::atomic<int> action{NOTHING};
    // Set by a callback that deleted its consumer: later ones leave it.
    std::atomic<bool> gone{false};
    std::atomic<bool> deleted_in_callback{false};
    // What a message callback of the main thread's dispatch does, once.
    std::atomic<int> message_action{NOTHING};
    // Held by the main thread while it arms the callback's action and makes
    // the call meant to trigger it: a callback that deletes its consumer
    // waits for it, so that the main thread's call has returned.
    std::mutex arming;
};

// Arms `action` for the next event callback and makes the call `op`.
template <class Op>
void arm_and_call(Closure* c, int action, Op op) {
    std::lock_guard<std::mutex> guard(c->arming);
    c->action.store(action);
    op();
}

void step(unsigned seed, const std::string& text) {
    std::fprintf(stderr, "seed %u: %s\n", seed, text.c_str());
}

void on_sequence_event(const Event&, void* closure) {
    auto* c = static_cast<Closure*>(closure);
    if (c->gone.load()) return;
    ++c->running;
    switch (c->action.exchange(NOTHING)) {
        case STOP_ASYNC:
            c->self->stop_async();
            break;
        case STOP_SYNC:
            c->self->stop();
            break;
        case SUBSCRIBE_ASYNC:
            c->self->subscribe_async(SEQUENCE_TOPIC, ZQConsumer::NO_SNAPSHOT, ZQConsumer::LIVE);
            break;
        case SLOW:
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            break;
        case DELETE_SELF:
            --c->running;
            { const std::lock_guard<std::mutex> armed(c->arming); }
            // Whoever marks it gone first deletes it.
            if (!c->gone.exchange(true)) delete c->self;
            c->deleted_in_callback.store(true);
            return;
        case EXIT:
            std::exit(0);
        default:
            break;
    }
    --c->running;
}

void on_sequence_message(const std::string&, MD::MD_Message&, void* closure) {
    auto* c = static_cast<Closure*>(closure);
    if (c->gone.load()) return;
    switch (c->message_action.exchange(NOTHING)) {
        case SUBSCRIBE_ASYNC:
            c->self->unsubscribe_async(SEQUENCE_TOPIC);
            break;
        case STOP_SYNC:
            c->self->stop();
            break;
        case DELETE_SELF:
            if (!c->gone.exchange(true)) delete c->self;
            break;
        default:
            break;
    }
}

// Deletes `c`'s consumer on the calling thread; after it has returned no
// callback of it may run.
void delete_and_check(Closure* c) {
    if (c->gone.exchange(true)) {
        // Its event callback took it meanwhile.
        while (!c->deleted_in_callback.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
    }
    delete c->self;
    if (c->running.load() != 0) {
        std::fprintf(stderr, "a deletion returned while an event callback still ran\n");
        std::_Exit(4);
    }
}

// The peer of the sequence's process, stopped at exit after the consumers'
// exit handler (registered before the first consumer, so it runs after it).
ConsumerPeer* g_sequence_peer = nullptr;

void stop_the_sequence_peer() {
    if (g_sequence_peer != nullptr) g_sequence_peer->peer().stop();
}

[[noreturn]] void run_sequence(unsigned seed) {
    alarm(60);
    std::mt19937 rng(seed);
    auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    std::atexit(stop_the_sequence_peer);
    ConsumerPeer cp(ConsumerPeer::default_settings(), 1);
    g_sequence_peer = &cp;
    std::vector<Closure*> closures;  // never freed
    auto make = [&](ZQConsumer* consumer) {
        auto* c = new Closure();
        c->self = consumer;
        closures.push_back(c);
        consumer->event_cb(&on_sequence_event, c);
        int fd = -1;
        consumer->register_callback(SEQUENCE_TOPIC, &on_sequence_message, c, fd);
        return c;
    };
    const bool logged_in = pick(2) == 0;
    if (logged_in && cp.log_in() != Error::NoError) std::_Exit(5);
    step(seed, logged_in ? "logged in" : "not logged in");
    Closure* c = make(cp.release_consumer());
    const int steps = 6 + pick(8);
    for (int i = 0; i < steps; ++i) {
        if (c == nullptr) {
            step(seed, "new consumer");
            c = make(new ZQConsumer(0, 1));
        }
        const int kind = pick(7);
        // Exit comes at the end; a step that
        // deletes the consumer itself, or dispatches on it, gives its
        // callback nothing to delete.
        const int action = kind >= 3 && kind <= 5 ? pick(DELETE_SELF) : pick(ACTIONS - 1);
        ZQConsumer* const consumer = c->self;
        switch (kind) {
            case 0:
                step(seed, std::string("subscribe_async, event callback: ") + ACTION_NAMES[action]);
                arm_and_call(c, action, [consumer] {
                    consumer->subscribe_async(SEQUENCE_TOPIC, ZQConsumer::NO_SNAPSHOT,
                                              ZQConsumer::LIVE);
                });
                break;
            case 1:
                step(seed, std::string("connect_async, event callback: ") + ACTION_NAMES[action]);
                arm_and_call(c, action, [consumer] { consumer->connect_async(); });
                break;
            case 2:
                step(seed, std::string("stop, then unsubscribe_async, event callback: ") +
                               ACTION_NAMES[action]);
                consumer->stop();
                arm_and_call(c, action,
                             [consumer] { consumer->unsubscribe_async(SEQUENCE_TOPIC); });
                break;
            case 3: {
                const int in_message = pick(3);
                const int message_actions[] = {SUBSCRIBE_ASYNC, STOP_SYNC, DELETE_SELF};
                c->action.store(action);
                c->message_action.store(message_actions[in_message]);
                step(seed, std::string("dispatch, message callback: ") +
                               (in_message == 0   ? "unsubscribe_async"
                                : in_message == 1 ? "stop"
                                                  : "delete itself"));
                Closure* const current = c;
                current->self->dispatch(30);
                if (current->gone.load()) c = nullptr;
                break;
            }
            case 4:
                step(seed, "delete on the main thread");
                delete_and_check(c);
                c = nullptr;
                break;
            case 5: {
                step(seed, "delete on a plain thread during an event");
                arm_and_call(c, SLOW, [consumer] { consumer->connect_async(); });
                Closure* const doomed = c;
                std::thread([doomed] { delete_and_check(doomed); }).join();
                c = nullptr;
                break;
            }
            default:
                step(seed, std::string("is_subscribed, then stop_async, event callback: ") +
                               ACTION_NAMES[action]);
                consumer->is_subscribed(SEQUENCE_TOPIC);
                arm_and_call(c, action, [consumer] { consumer->stop_async(); });
                break;
        }
        // A deletion inside the event callback: wait for it, then go on
        // with a new consumer.
        if (c != nullptr && action == DELETE_SELF) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (c->action.load() == DELETE_SELF && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            int unused = DELETE_SELF;
            if (!c->action.compare_exchange_strong(unused, NOTHING)) {
                // Taken by a callback: the consumer is its own until it has
                // returned.
                while (!c->deleted_in_callback.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                c = nullptr;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(30)));
    }
    if (c == nullptr) c = make(new ZQConsumer(0, 1));
    switch (pick(3)) {
        case 0:
            step(seed, "exit on the main thread");
            arm_and_call(c, pick(2) == 0 ? SLOW : STOP_SYNC, [c] { c->self->connect_async(); });
            break;
        case 1: {
            const int delay = pick(300);
            step(seed, "exit on the main thread, a plain thread deletes after " +
                           std::to_string(delay) + " ms");
            arm_and_call(c, SLOW, [c] { c->self->connect_async(); });
            std::thread([c, delay] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                delete_and_check(c);
            }).detach();
            break;
        }
        default:
            step(seed, "exit in the event callback");
            arm_and_call(c, EXIT, [c] { c->self->connect_async(); });
            for (;;) pause();
    }
    std::exit(0);
}

std::vector<unsigned> sequence_seeds() {
    std::vector<unsigned> seeds;
    if (const char* env = std::getenv("QV_SEQUENCE_SEEDS")) {
        std::stringstream in(env);
        std::string item;
        while (std::getline(in, item, ','))
            if (!item.empty()) seeds.push_back(static_cast<unsigned>(std::stoul(item)));
    }
    if (seeds.empty()) seeds = {1, 2, 3};
    return seeds;
}

TEST(ConsumerSequencesDeathTest, RandomSequencesEndingByExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (unsigned seed : sequence_seeds()) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        EXPECT_EXIT(run_sequence(seed), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
