// The interfaces as their declarations read, written by a program built
// against the installed package alone: the consumer's message callback and
// the C handle's init, the message cursors made from a position, the record
// message's chained setters, the request storage and the record inflater,
// the route map's walk, a service subclass driving the shut-down steps, a
// JSON binder of the program's own, and the system ticket and the network
// thread's posting. Run with CONFIG_PATH naming the folder
// of field_map.txt; prints one line per check and returns 0 when all hold.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "MD/MD_EpochNS.h"
#include "MD/MD_FieldMap.h"
#include "MD/MD_IterMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_MsgT.h"
#include "ZQConsumer.h"
#include "quillora/quillora.h"
#include "vorn/http/vorn_HttpHeader2.h"
#include "vorn/http/vorn_HttpPrincipal.h"
#include "vorn/http/vorn_NetThreadManager.h"
#include "vorn/json/vorn_JsonReader.h"
#include "vorn/json/vorn_JsonSerializable.h"
#include "vorn/json/vorn_JsonWriter.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Protocol.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RT_RequestRep.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_UrlMap.h"
#include "vorn/text/vorn_DynBuffer.h"

namespace {

// The consumer: a callback of the declared type, and init on a C handle.
void on_message(const std::string& topic, MD::MD_Message&, void* closure) {
    *static_cast<std::string*>(closure) = topic;
}

int check_consumer_forms() {
    using Tervane::Quillora::Error;
    using Tervane::Quillora::ZQConsumer;
    int failures = 0;
    std::string last_topic;
    {
        ZQConsumer consumer(0, 1);
        ZQConsumer::MessageCallback cb = &on_message;
        ZQConsumer::SocketType fd = -1;
        const Error e = consumer.register_callback("1|", cb, &last_topic, fd);
        std::printf("register_callback code %d descriptor %s\n", static_cast<int>(e.code()),
                    fd >= 0 ? "yes" : "no");
        failures += e != Error::NoError || fd < 0;
        failures += consumer.dispatch(0) != Error::NoError;
    }
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    const bool attached = h != nullptr && init(h, new ZQConsumer(0, 2), true);
    ZQConsumer_DataSource source = MARKET;
    const bool recovery_third =
        attached && ZQConsumer_get_source_for_queue(h, 2, &source) && source == RECOVERY;
    std::printf("init %d recovery queue %d\n", attached ? 1 : 0, recovery_third ? 2 : -1);
    failures += !attached || !recovery_third;
    ZQConsumer_delete(h);
    return failures;
}

// The messages: a cursor at a position inside a validated message, read
// through the implicit conversions.
template <class M>
int check_cursor(const char* name) {
    MD::MD_FieldMap& dict = *MD::MD_FieldMap::instance();
    M built(true);
    if (!built.addChar(dict.nameToId("CURRENCY"), 'E') ||
        !built.addInt(dict.nameToId("BIDSIZE"), -7) ||
        !built.addInt(dict.nameToId("ASKSIZE"), 1069547520) ||  // the bits of 1.5f
        !built.addInt64(dict.nameToId("TRDVOL_1"), -5000000000LL) ||
        !built.addDouble(dict.nameToId("BID"), 101.25) ||
        !built.addEpochNS(dict.nameToId("QUOTIM_NS"), MD::MD_EpochNS{1765443000000000000ULL}))
        return 1;
    const M received(built.getBinary(), built.getSize());  // validated by the walk
    char* p =
        const_cast<char*>(reinterpret_cast<const char*>(received.getBinary())) + M::DATA_START;
    typename M::Field field(p);
    const char c = field;
    field.next();
    const int32_t i = field;
    field.next();
    const float f = field;  // the same four bytes read as a float
    field.next();
    const int64_t l = field;
    field.next();
    const double d = field;
    field.next();
    const MD::MD_EpochNS e = field;
    std::printf("%s cursor: char %c, int %d, float %.1f, int64 %lld, double %.2f, epoch %llu\n",
                name, c, i, f, static_cast<long long>(l), d,
                static_cast<unsigned long long>(e.epoch_ns));
    return c == 'E' && i == -7 && f == 1.5f && l == -5000000000LL && d == 101.25 &&
                   e.epoch_ns == 1765443000000000000ULL
               ? 0
               : 1;
}

int check_message_forms() {
    int failures = check_cursor<MD::IterMap>("IterMap") + check_cursor<MD::MsgT>("MsgT");
    MD::IterMap one(true);
    one.addInt(MD::MD_FieldMap::instance()->nameToId("BIDSIZE"), 42);
    char* at = const_cast<char*>(reinterpret_cast<const char*>(one.getBinary())) + 1;
    const MD::IterMap::Field cursor(at);  // typed by the library's dictionary
    const int32_t v = cursor;
    std::printf("IterMap::Field(char*): id %u, type %u, value %d\n", cursor.id(),
                static_cast<unsigned>(cursor.type()), v);
    return failures + (v == 42 && cursor.type() == MD::DATATYPES::INT ? 0 : 1);
}

// The record protocol: chained setters, the request's storage written
// through rep, one compressed chunk taken apart.
int check_record_forms() {
    vorn::RT_Message msg;
    vorn::RT_Message& same = msg.set_key("IBM").set_stale(true, "late").set_permissions("P1");
    if (&same != &msg || !msg.is_stale() || std::strcmp(msg.get_key(), "IBM") != 0) return 1;
    std::string body(msg.size(), '\0');
    unsigned written = 0;
    if (msg.serialize(&body[0], &written) != vorn::RT_NO_ERROR || written != msg.size()) return 1;

    vorn::RT_Request req("SVC", "IBM", false);
    req.rep->tag = 42;
    std::string rb(req.rep->size(), '\0');
    if (req.rep->serialize(&rb[0], &written) != vorn::RT_NO_ERROR || written != 20) return 1;
    vorn::RT_RequestRep back;
    if (back.deserialize(rb.data(), written) != vorn::RT_NO_ERROR || back.tag != 42 ||
        back.service != "SVC" || back.key != "IBM")
        return 1;
    if (vorn::RT_RequestRep::rep_freelist_total_size(false) != 0) return 1;

    // Header 0x080D, then 13 bytes of a sync-flushed zlib stream of "HELLO".
    static const unsigned char chunk[] = {0x08, 0x0D, 0x78, 0x9C, 0xF2, 0x70, 0xF5, 0xF1,
                                          0xF1, 0x07, 0x00, 0x00, 0x00, 0xFF, 0xFF};
    vorn::DynBuffer frames(512);
    vorn::Uncompressor u(frames);
    u.m_sock_in_buff.append(chunk, sizeof chunk);
    if (!u.read_one_comresseed_message_()) return 1;
    if (frames.size() != 5 || std::memcmp(frames.data(), "HELLO", 5) != 0) return 1;
    if (u.read_one_comresseed_message_() || u.m_sock_in_buff.size() != 0) return 1;
    std::printf("record forms: key %s, request tag %u, inflated %.5s\n", msg.get_key(),
                static_cast<unsigned>(back.tag), reinterpret_cast<const char*>(frames.data()));
    return 0;
}

struct Point {
    int x = 0;
    int y = 0;
};

}  // namespace

// A binder of the program's own for its member type, in the binder's
// declared form.
namespace vorn {
template <>
class JsonSerializable::binder_impl<Point> : public JsonSerializable::binder {
public:
    binder_impl(off_t offset, void (*)(JsonReader&, Point*), void (*)(JsonWriter&, const Point&))
        : m_offset(offset) {}
    void serialize(const void* object, JsonWriter& writer) override {
        const Point& p =
            *reinterpret_cast<const Point*>(static_cast<const char*>(object) + m_offset);
        writer.value(std::to_string(p.x) + "," + std::to_string(p.y));
    }
    void deserialize(void* object, JsonReader& reader, const JsonString& key) override {
        Point& p = *reinterpret_cast<Point*>(static_cast<char*>(object) + m_offset);
        JsonString text;
        reader >> text;
        std::istringstream in(text);
        char comma = 0;
        in >> p.x >> comma >> p.y;
        std::printf("deserialize key %s\n", key.c_str());
    }
    binder* clone() const override { return new binder_impl(*this); }

private:
    off_t m_offset;
};
}  // namespace vorn

namespace {

struct Shape : vorn::JsonSerializable {
    Point at;
    Shape() { bind("at", at); }
};

// Reaches the shut-down steps from a subclass; a service that never
// listened has no server to step through.
class StepService : public vorn::HttpService {
public:
    using vorn::HttpService::HttpService;
    int run_steps() {
        for (HttpServer* server : servers()) {
            shutdown_server(server);
            drain_connections(server);
            on_shutdown_timer(0, 0, nullptr);
            check_shutdown_complete(nullptr);
        }
        return static_cast<int>(servers().size());
    }
};

// The HTTP service: the route map's walk, the subclass, the binder.
int check_server_forms() {
    vorn::UrlMap<std::string> map;
    map.insert("/a/:id", "/a/:id");
    const std::string segments[] = {"A", "42", "more"};
    vorn::UrlMap<std::string>::Node* node = map.root()->find(segments, 3);
    if (node == nullptr || *node->value() != "/a/:id") return 1;
    std::printf("Node::find %s\n", node->value()->c_str());

    char name[] = "declared_forms";
    char* argv[] = {name, nullptr};
    StepService service{vorn::HttpService::Options(1, argv).open_port_during_init(false)};
    if (service.run_steps() != 0) return 1;
    std::printf("g_graceful_shutdown_poll_interval_milliseconds %d\n",
                vorn::g_graceful_shutdown_poll_interval_milliseconds);
    if (vorn::g_graceful_shutdown_poll_interval_milliseconds != 1000) return 1;

    Shape out;
    out.at = {3, -4};
    std::ostringstream os;
    {
        vorn::JsonStreamWriter writer(os);
        writer << out;
        writer.close();
    }
    std::printf("written %s\n", os.str().c_str());
    if (os.str() != "{\"at\":\"3,-4\"}") return 1;
    Shape in;
    const std::string doc = os.str();
    vorn::JsonMemoryReader reader(doc.data(), doc.size());
    reader >> in;
    if (reader.error() || in.at.x != 3 || in.at.y != -4) return 1;
    std::printf("read %d,%d\n", in.at.x, in.at.y);
    return 0;
}

// The HTTP side: the system ticket without arguments (from a token program
// of the check's own), and the network thread's manager and posting.
void mark_posted(vorn::NetThreadManager* mgr, void* closure) {
    static_cast<std::atomic<vorn::NetThreadManager*>*>(closure)->store(mgr);
}

int check_http_forms() {
    int failures = 0;
    char dir[] = "/tmp/declared_forms.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const std::string program = std::string(dir) + "/token";
    if (FILE* f = std::fopen(program.c_str(), "w")) {
        std::fputs("#!/bin/sh\nprintf 'x-tarn-usertype: SYSTEM\\r\\nx-tarn-system: forms\\r\\n'\n",
                   f);
        std::fclose(f);
    }
    ::chmod(program.c_str(), 0700);
    ::setenv("GKX_TOKEN_BINARY", program.c_str(), 1);
    vorn::HttpHeader2 header;
    vorn::HttpPrincipal principal(header);
    int (vorn::HttpPrincipal::*ticket)() = &vorn::HttpPrincipal::set_system_ticket;
    const int rc = (principal.*ticket)();
    std::printf("set_system_ticket() %d user %s\n", rc, principal.user().c_str());
    failures += rc != 0 || principal.user() != "forms";
    ::unlink(program.c_str());
    ::rmdir(dir);

    vorn::NetThreadManager* (*instance)() = &vorn::NetThreadManager::instance;
    void (*post)(vorn::NetThreadManager::Task, void*) = &vorn::NetThreadManager::post_task;
    vorn::NetThreadManager* mgr = instance();
    std::atomic<vorn::NetThreadManager*> ran{nullptr};
    post(&mark_posted, &ran);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ran.load() == nullptr && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::printf("NetThreadManager::post_task ran with instance() %s\n",
                mgr != nullptr && ran.load() == mgr ? "yes" : "no");
    failures += mgr == nullptr || ran.load() != mgr;
    vorn::NetThreadManager::cleanup();
    return failures;
}

}  // namespace

int main() {
    const int failures = check_consumer_forms() + check_message_forms() + check_record_forms() +
                         check_server_forms() + check_http_forms();
    std::printf("declared forms: %d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
