// A feed client in C++, as an application uses the consumer's object
// interface: authenticate, connect, log in, subscribe to a few topics with a
// snapshot and print the snapshot and the updates as they arrive, for a
// bounded time or number of messages.
//
//   feed_client [options] TOPIC...
//
// The options, their environment variables (QUILLORA_HOST, QUILLORA_USER,
// QUILLORA_SERIAL, QUILLORA_KEY_ID, QUILLORA_KEY_FILE or QUILLORA_KEY,
// QUILLORA_COUNTER, QUILLORA_PATH, QUILLORA_CA_FILE) and the exit status
// are those of the C client, feed_c_client.c.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MD/MD_FieldMap.h"
#include "MD/MD_Message.h"
#include "ZQConsumer.h"

using Tervane::Quillora::Error;
using Tervane::Quillora::Event;
using Tervane::Quillora::ZQConsumer;

namespace {

struct Settings {
    std::map<std::string, std::string> values;  // option name to value
    std::vector<std::string> topics;
    long seconds = 10;
    long messages = 0;

    // The option, else the environment variable, else `fallback`.
    std::string get(const std::string& name, const char* env, const std::string& fallback) const {
        auto it = values.find(name);
        if (it != values.end()) return it->second;
        const char* e = std::getenv(env);
        return (e != nullptr && *e != '\0') ? std::string(e) : fallback;
    }
};

long g_received = 0;

// The outcome of the dictionary download that log-in starts: its
// REQUEST_FILE event, handed over from the event thread.
struct DictionaryArrival {
    std::mutex lock;
    std::condition_variable arrived;
    std::optional<Error> outcome;
} g_dictionary;

void on_event(const Event& event, void*) {
    if (event.type() == Event::REQUEST_FILE && event.get_value("Filename") == "field_map.txt") {
        std::lock_guard<std::mutex> guard(g_dictionary.lock);
        g_dictionary.outcome = event.error();
        g_dictionary.arrived.notify_all();
        return;  // its contents are the whole dictionary: not printed
    }
    if (event.error() == Error::NoError)
        std::cout << "event " << Event::to_string(event.type()) << " " << event.all_values()
                  << std::endl;
    else
        std::cout << "event " << Event::to_string(event.type())
                  << " failed: " << event.error().description() << " (code " << event.error().code()
                  << ")" << std::endl;
}

// Data messages arrive in this thread, from dispatch(). The closure points to
// the --messages limit: one dispatch runs a whole batch, whose messages past
// the limit are left unprinted.
void on_message(const std::string& topic, MD::MD_Message& message, void* closure) {
    const long limit = *static_cast<const long*>(closure);
    if (limit > 0 && g_received >= limit) return;
    ++g_received;
    std::cout << "message " << g_received << " " << topic << "\n" << message << std::endl;
}

void usage(const char* program) {
    std::cerr << "usage: " << program
              << " --host HOST:PORT --user NAME [--serial SERIAL] --key-id ID\n"
                 "       (--key-file FILE | QUILLORA_KEY) [--counter N] [--path DIR]\n"
                 "       [--seconds N] [--messages N] TOPIC...\n";
}

bool parse(int argc, char** argv, Settings& s) {
    static const char* known[] = {"host",    "user", "serial",  "key-id",  "key-file",
                                  "counter", "path", "seconds", "messages"};
    int i = 1;
    for (; i < argc && std::string(argv[i]).rfind("--", 0) == 0; i += 2) {
        const std::string name = argv[i] + 2;
        bool ok = false;
        for (const char* k : known) ok |= name == k;
        if (!ok || i + 1 >= argc) {
            std::cerr << (ok ? "option needs a value: " : "unknown option: ") << argv[i] << "\n";
            return false;
        }
        s.values[name] = argv[i + 1];
    }
    s.topics.assign(argv + i, argv + argc);
    s.seconds = std::atol(s.get("seconds", "", "10").c_str());
    s.messages = std::atol(s.get("messages", "", "0").c_str());
    if (s.seconds <= 0) s.seconds = 1;
    return true;
}

bool succeeded(const char* what, const Error& e) {
    if (e == Error::NoError) return true;
    std::cerr << what << " failed: " << e.description() << " (code " << e.code() << ")\n";
    return false;
}

// Waits (at most 10 s) until log-in's download of the dictionary has ended,
// then loads it, so that fields print with their names. False when the
// download or its write failed, or nothing came.
bool load_dictionary() {
    std::unique_lock<std::mutex> guard(g_dictionary.lock);
    if (!g_dictionary.arrived.wait_for(guard, std::chrono::seconds(10),
                                       [] { return g_dictionary.outcome.has_value(); })) {
        std::cerr << "the field dictionary did not arrive within 10 s\n";
        return false;
    }
    if (!succeeded("field dictionary", *g_dictionary.outcome)) return false;
    try {
        MD::MD_FieldMap::reload_text("etc/field_map.txt");
    } catch (const std::exception& e) {
        std::cerr << "cannot load etc/field_map.txt: " << e.what() << "\n";
        return false;
    }
    std::cout << "dictionary etc/field_map.txt, " << MD::MD_FieldMap::instance()->size()
              << " fields" << std::endl;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (!parse(argc, argv, s)) {
        usage(argv[0]);
        return 2;
    }
    const std::string host = s.get("host", "QUILLORA_HOST", "");
    const std::string user = s.get("user", "QUILLORA_USER", "");
    const std::string serial = s.get("serial", "QUILLORA_SERIAL", "");
    const std::string key_id = s.get("key-id", "QUILLORA_KEY_ID", "");
    const std::string key_file = s.get("key-file", "QUILLORA_KEY_FILE", "");
    const std::string counter = s.get("counter", "QUILLORA_COUNTER", "0");
    const std::string path = s.get("path", "QUILLORA_PATH", ".");
    std::string key;
    if (!key_file.empty()) {
        std::ifstream in(key_file);
        if (!(in >> key)) {
            std::cerr << "cannot read a key from " << key_file << "\n";
            return 2;
        }
    } else {
        key = s.get("", "QUILLORA_KEY", "");
    }
    if (host.empty() || user.empty() || key_id.empty() || key.empty() || s.topics.empty()) {
        std::cerr << "host, user, key id, a key (file or QUILLORA_KEY) and a topic are needed\n";
        usage(argv[0]);
        return 2;
    }

    ZQConsumer consumer(0, 1);
    consumer.event_cb(on_event, nullptr);
    bool ok = succeeded(
        "authenticate",
        serial.empty()
            ? consumer.authenticate(host, user, key_id, key, counter, path, false)
            : consumer.authenticate(host, user, serial, key_id, key, counter, path, false));
    key.assign(key.size(), '\0');  // not kept longer than needed
    ok = ok && succeeded("connect", consumer.connect());
    ok = ok && succeeded("log in", consumer.log_in(true));
    if (ok) {
        std::cout << "logged in to " << host << " as " << user << std::endl;
        ok = load_dictionary();
    }
    for (const std::string& topic : s.topics) {
        if (!ok) break;
        ZQConsumer::SocketType fd = 0;
        ok = succeeded("register callback",
                       consumer.register_callback(topic, on_message, &s.messages, fd)) &&
             succeeded("subscribe",
                       consumer.subscribe(topic, ZQConsumer::REQUIRE_SNAPSHOT, ZQConsumer::LIVE));
        if (ok) std::cout << "subscribed to " << topic << std::endl;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.seconds);
    while (ok && std::chrono::steady_clock::now() < deadline &&
           (s.messages == 0 || g_received < s.messages))
        ok = succeeded("dispatch", consumer.dispatch(100));
    std::cout << "received " << g_received << " data message(s)" << std::endl;

    for (const std::string& topic : s.topics)
        if (ok) ok = succeeded("unsubscribe", consumer.unsubscribe(topic));
    if (ok) ok = succeeded("disconnect", consumer.disconnect());
    return ok ? 0 : 1;
}
