// The interfaces as their declarations read, written by a program built
// against the installed package alone: the consumer's message callback and
// the C handle's init, the message cursors made from a position, the record
// message's chained setters, the request storage, the record inflater and
// the free inflate of a caller's zlib stream, the route map's walk, a service
// subclass driving the shut-down steps with a context of its own, the
// service's caller decision as a plain member, a JSON binder of the
// program's own, and more forms, one check_* function per area below. Run
// with CONFIG_PATH naming the folder of field_map.txt; prints one line per
// check and returns 0 when all hold.
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "MD/MD_EpochNS.h"
#include "MD/MD_FieldMap.h"
#include "MD/MD_IterMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_MsgT.h"
#include "MD/MD_Types.h"
#include "MD/MD_Variant.h"
#include "OtpAuthenticator.h"
#include "ZQConsumer.h"
#include "quillora/quillora.h"
#include "quorvet/quorvet.h"
#include "vorn/api/vorn_Directory.h"
#include "vorn/api/vorn_TarnVerifier.h"
#include "vorn/bus/vorn_PostOffice.h"
#include "vorn/config/vorn_ArgumentParser.h"
#include "vorn/config/vorn_FileSearch.h"
#include "vorn/crypto/vorn_AES.h"
#include "vorn/crypto/vorn_Blowfish.h"
#include "vorn/crypto/vorn_DES.h"
#include "vorn/crypto/vorn_SymmetricCipher.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/gen1/vorn_TcpClientConnection.h"
#include "vorn/gen1/vorn_TcpConnection.h"
#include "vorn/http/detail/vorn_HttpClientRequest.h"
#include "vorn/http/detail/vorn_HttpClientSocket.h"
#include "vorn/http/vorn_HttpAsyncClientConnection.h"
#include "vorn/http/vorn_HttpConnectionPool.h"
#include "vorn/http/vorn_HttpHeader2.h"
#include "vorn/http/vorn_HttpPrincipal.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpUrl.h"
#include "vorn/http/vorn_NetThreadManager.h"
#include "vorn/json/vorn_JsonReader.h"
#include "vorn/json/vorn_JsonSerializable.h"
#include "vorn/json/vorn_JsonValue.h"
#include "vorn/json/vorn_JsonWriter.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/loop/vorn_APCScheduler.h"
#include "vorn/loop/vorn_EpollSocketManager.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/loop/vorn_TcpConnection2.h"
#include "vorn/rt/vorn_RT_ConnectionProtocol.h"
#include "vorn/rt/vorn_RT_FidCache.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_MessageRep.h"
#include "vorn/rt/vorn_RT_Protocol.h"
#include "vorn/rt/vorn_RT_Record.h"
#include "vorn/rt/vorn_RT_RecordInternal.h"
#include "vorn/rt/vorn_RT_Request.h"
#include "vorn/rt/vorn_RT_RequestRep.h"
#include "vorn/rtclients/vorn_RT_Consumer.h"
#include "vorn/rtclients/vorn_RT_KeyWatchList.h"
#include "vorn/rtclients/vorn_RT_Publisher.h"
#include "vorn/rtclients/vorn_RT_Publisher2.h"
#include "vorn/rtclients/vorn_RT_Publisher2Impl.h"
#include "vorn/rtclients/vorn_RT_PublisherImpl.h"
#include "vorn/server/vorn_HttpHandler.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_HttpServiceHandlers.h"
#include "vorn/server/vorn_HxqaHttpServerConnection.h"
#include "vorn/server/vorn_TcpServer3.h"
#include "vorn/server/vorn_UrlMap.h"
#include "vorn/service/vorn_Service.h"
#include "vorn/service/vorn_Service2.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/sys/vorn_sys_thread.h"
#include "vorn/sys/vorn_sys_unix.h"
#include "vorn/text/vorn_DynBuffer.h"
#include "vorn/text/vorn_StreamUtils.h"
#include "vorn/text/vorn_Zlib.h"

// A user's own declaration of the debug bits, beside the header's.
namespace vorn {
extern uint32_t g_logDebugFlags;
}  // namespace vorn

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
    // The same payload through the free inflate, on a stream of the
    // program's own, appended to what its buffer holds.
    z_stream strm{};
    if (inflateInit(&strm) != Z_OK) return 1;
    vorn::DynBuffer inflated(4);
    inflated.append("<", 1);
    const int zrc = vorn::zlib_inflate(&strm, chunk + 2, sizeof chunk - 2, inflated);
    inflateEnd(&strm);
    if (zrc != 0 || inflated.size() != 6 || std::memcmp(inflated.data(), "<HELLO", 6) != 0)
        return 1;
    std::printf("record forms: key %s, request tag %u, inflated %.5s\n", msg.get_key(),
                static_cast<unsigned>(back.tag), reinterpret_cast<const char*>(frames.data()));
    return 0;
}

// The record core: a message converted to a record image where a record is
// taken, and the cache's lookups by key bytes into owning handles.
int rt_core_fields(const vorn::RT_Record& rec) { return rec.count(); }

int check_rt_core_forms() {
    vorn::RT_Message msg;
    msg.set_key("IBM");
    msg.append(10, "1.5");
    msg.append(20, "2.5");
    const vorn::RT_Record image = msg;
    if (rt_core_fields(msg) != 2 || image.count() != 2) return 1;

    vorn::RT_FidCache cache("declared_forms", 4);
    if (cache.apply(msg, true, false) != vorn::RT_NO_ERROR) return 1;
    const vorn::RT_FidCache& reader = cache;
    const auto value = [](const vorn::RT_Record& rec) {
        int len = 0;
        const char* v = rec.get(10, &len);
        return v ? std::string(v, static_cast<size_t>(len)) : std::string();
    };
    {
        std::unique_ptr<const vorn::RT_Record> r = reader.find("IBMX", 3);
        if (!r || value(*r) != "1.5") return 1;
    }
    {
        std::unique_ptr<vorn::RT_Record> w = cache.find("IBM", 3);
        if (!w || w->set(10, "1.6", 3) != vorn::RT_NO_ERROR) return 1;
    }
    std::unique_ptr<const vorn::RT_Record> absent = reader.find("IB", 2);
    std::unique_ptr<const vorn::RT_Record> again = reader.find("IBM", 3);
    if (absent || !again || value(*again) != "1.6") return 1;
    std::printf("record core forms: image of %d fields, find by key bytes %s\n", image.count(),
                value(*again).c_str());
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

// Drives a shut-down of its own through the protected steps and a context
// it makes: the primary port, then the secondary; the steps refuse a missing
// context. Counts the completions it is told of.
class StepService : public vorn::HttpService {
public:
    using vorn::HttpService::HttpService;
    void on_shutdown_complete() override { ++completions; }
    int run_steps() {
        int failures = 0;
        unsigned short secondary = 0;
        failures += listen() != 0;
        failures += add_server(secondary) != 0 || servers().size() != 2;
        if (failures != 0) return failures;
        std::printf("listening on %u and %u\n", port(0), port(1));
        ShutdownContext* ctx = new ShutdownContext(this);
        ctx->add_primary(servers()[0]);
        ctx->add_secondary(servers()[1]);
        ctx->shutdown_primaries();
        const bool secondary_open = port(1) != 0;
        drain_connections(servers()[1]);
        ctx->shutdown_secondaries();
        ServerContainer none;
        const bool drained = ShutdownContext::check_servers_shutdown(&none) &&
                             ctx->check_shutdown_complete() && check_shutdown_complete(ctx);
        std::printf("primary closed %d secondary open until its step %d drained %d\n",
                    port(0) == 0 ? 1 : 0, secondary_open ? 1 : 0, drained ? 1 : 0);
        failures += port(0) != 0 || !secondary_open || port(1) != 0 || !drained;
        on_shutdown_timer(0, 0, ctx);  // complete: deletes the context
        failures += check_shutdown_complete(nullptr);
        on_shutdown_timer(0, 0, nullptr);
        for (HttpServer* server : servers()) shutdown_server(server);
        std::printf("completions %d\n", completions);
        failures += completions != 2;
        return failures;
    }
    int completions = 0;
};

// set_principal is not virtual: a pointer to it is the function's address
// (the Itanium C++ ABI marks a virtual one with an odd first word).
int check_set_principal_form() {
    bool (vorn::HttpService::*decide)(const vorn::HttpHandlerRegistration&, vorn::HttpContext&) =
        &vorn::HttpService::set_principal;
    std::uintptr_t first = 0;
    std::memcpy(&first, &decide, sizeof first);
    std::printf("set_principal virtual %d\n", static_cast<int>(first & 1));
    return static_cast<int>(first & 1);
}

// The HTTP service: the route map's walk, the subclass, the binder.
int check_server_forms() {
    vorn::UrlMap<std::string> map;
    map.insert("/a/:id", "/a/:id");
    const std::string segments[] = {"A", "42", "more"};
    vorn::UrlMap<std::string>::Node* node = map.root()->find(segments, 3);
    if (node == nullptr || *node->value() != "/a/:id") return 1;
    std::printf("Node::find %s\n", node->value()->c_str());
    const std::string exact[] = {"x", ":n"};
    if (!map.root()->insert(exact, 2, "/x/:n").second) return 1;
    if (map.root()->find_exact(exact, 1) == nullptr) return 1;
    if (map.find_exact("/x/:n") == map.end() || map["/a/:id"] != "/a/:id") return 1;
    std::printf("find_exact, operator[] and Node::insert\n");

    char name[] = "declared_forms";
    char* argv[] = {name, nullptr};
    StepService service{vorn::HttpService::Options(1, argv).open_port_during_init(false)};
    if (service.run_steps() != 0) return 1;
    if (check_set_principal_form() != 0) return 1;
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

}  // namespace

namespace {

// JSON and configuration search: a value from a kind, the reader's refill
// called from outside, and a search parameter from a variable name.
int check_json_config_forms() {
    vorn::JsonValue list = vorn::JsonValue::type_array;
    list.push_back(vorn::JsonValue::type_object);
    if (list.type() != vorn::JsonValue::type_array ||
        list[0].type() != vorn::JsonValue::type_object)
        return 1;
    std::printf("JsonValue from kinds %d %d\n", list.type(), list[0].type());

    std::istringstream in("[7]");
    vorn::JsonStreamReader stream(in);
    vorn::JsonReader& reader = stream;
    reader.underflow();
    if (!reader.next_token() || !reader.next_token() || reader.current_token().m_integer != 7)
        return 1;
    std::printf("JsonReader::underflow then %lld\n",
                static_cast<long long>(reader.current_token().m_integer));

    // An unset variable and no default search the root only.
    const std::string found = vorn::file_search("tmp", "QV_DECLARED_FORMS_UNSET");
    const std::string again = vorn::file_search("tmp", std::string("QV_DECLARED_FORMS_UNSET"));
    if (found != "/tmp" || again != "/tmp") return 1;
    std::printf("file_search by variable name %s\n", found.c_str());
    return 0;
}

}  // namespace

namespace {

// Text and bytes read from a cursor through its implicit conversions.
template <class M>
int check_text_cursor(const char* name) {
    MD::MD_FieldMap& dict = *MD::MD_FieldMap::instance();
    static const uint8_t raw[] = {0xCA, 0xFE};
    M built(true);
    if (!built.addString(dict.nameToId("DSPLY_NAME"), MD::MD_Message::String{"IBM", 3}) ||
        !built.addBuffer(dict.nameToId("PRC_QL_CD"), MD::MD_Message::Buffer{raw, 2}))
        return 1;
    const M received(built.getBinary(), built.getSize());
    char* p =
        const_cast<char*>(reinterpret_cast<const char*>(received.getBinary())) + M::DATA_START;
    typename M::Field field(p);
    const MD::MD_Message::String text = field;
    field.next();
    const MD::MD_Message::Buffer bytes = field;
    std::printf("%s cursor: text %.*s, bytes %u\n", name, static_cast<int>(text.size), text.ptr,
                static_cast<unsigned>(bytes.size));
    return std::string(text.ptr, text.size) == "IBM" && bytes.size == 2 &&
                   std::memcmp(bytes.ptr, raw, 2) == 0
               ? 0
               : 1;
}

// The price printout made from a message, and a value's kind compared with
// a type code.
int check_printer_and_kind_forms() {
    MD::IterMap msg(true);
    if (!msg.addDouble(MD::MD_FieldMap::instance()->nameToId("BID"), 101.25)) return 1;
    std::ostringstream from_message, from_address;
    from_message << MD::PriceOutput(msg);
    from_address << MD::PriceOutput{&msg};
    std::printf("PriceOutput(msg): %s", from_message.str().c_str());
    const MD::MD_Variant v("IBM");
    const bool text_kind =
        v.GetType() == MD::DATATYPES::STRING && v.GetType() == MD::VarType::STRING;
    std::printf("variant kind %d is the type code %u\n", static_cast<int>(v.GetType()),
                static_cast<unsigned>(MD::DATATYPES::STRING));
    return from_message.str() == "BID                    = 101.25\n" &&
                   from_address.str() == from_message.str() && text_kind
               ? 0
               : 1;
}

// A thread named from text; the old name goes back through the C string.
int check_thread_name_form() {
    char old_name[32] = {0}, named[32] = {0};
    if (pthread_getname_np(pthread_self(), old_name, sizeof old_name) != 0) return 1;
    const std::string name = "declared_forms";
    const int rc = vorn::sys_thread_setname(pthread_self(), name);
    pthread_getname_np(pthread_self(), named, sizeof named);
    const int restored = vorn::sys_thread_setname(pthread_self(), old_name);
    std::printf("sys_thread_setname(text) %d: %s\n", rc, named);
    return rc == 0 && name == named && restored == 0 ? 0 : 1;
}

// A cipher written from the interface's declaration, beside the framework's.
class XorCipher : public vorn::SymmetricCipher {
public:
    size_t block_size() override { return 1; }
    void encrypt(const void* in, void* out, size_t len) override { run(in, out, len); }
    void decrypt(const void* in, void* out, size_t len) override { run(in, out, len); }

private:
    static void run(const void* in, void* out, size_t len) {
        for (size_t i = 0; i < len; ++i)
            static_cast<unsigned char*>(out)[i] = static_cast<const unsigned char*>(in)[i] ^ 0x5A;
    }
};

int check_cipher_form() {
    static const unsigned char key[16] = {1, 2, 3}, iv[16] = {4, 5, 6};
    vorn::AES aes(128, key, iv);
    XorCipher own;
    vorn::SymmetricCipher* ciphers[] = {&aes, &own};
    const size_t aes_block = ciphers[0]->block_size(), own_block = ciphers[1]->block_size();
    unsigned char sealed[3], back[3];
    ciphers[1]->encrypt("abc", sealed, 3);
    ciphers[1]->decrypt(sealed, back, 3);
    std::printf("block_size AES %zu, own %zu\n", aes_block, own_block);
    return aes_block == 16 && own_block == 1 && std::memcmp(back, "abc", 3) == 0 ? 0 : 1;
}

// Binds a class constant to a reference and lets its address escape, so the
// constant's definition must link whatever the optimiser folds.
const volatile void* volatile g_escaped_constant = nullptr;

template <class T>
T bound(const T& constant) {
    g_escaped_constant = &constant;
    return std::max(constant, constant);
}

int check_class_constants() {
    using Tervane::Quillora::ZQConsumer;
    using vorn::TcpConnection2;
    const bool holds[] = {
        bound(ZQConsumer::NO_TIMEOUT) == 0,
        bound(ZQConsumer::HWM_UNLIMITED) == 0,
        bound(vorn::PostOffice::INVALID_SUBSCRIPTION_ID) == 0xFFFFFFFFu,
        bound(vorn::AES::BLOCK_SIZE) == 16,
        bound(vorn::Blowfish::BLOCK_SIZE) == 8,
        bound(vorn::DES::BLOCK_SIZE) == 8,
        bound(vorn::HttpAsyncClientConnection::DEFAULT_CONNECT_TIMEOUT) == 5,
        bound(TcpConnection2::DEFAULT_BATCH_AMOUNT) == 0,
        bound(TcpConnection2::NO_INACTIVITY_CHECKING) == 0,
        bound(TcpConnection2::MAX_INACTIVITY_SETTING) == 2147483,
        bound(TcpConnection2::INITIAL_READ_SIZE) == 65536,
        bound(TcpConnection2::MAX_READ_SIZE) == 1048576,
        bound(vorn::RT_Request::MAX_TEXT_SIZE) == 65535,
        bound(vorn::RT_RequestRep::BODY_FIXED_SIZE) == 14,
        bound(vorn::RT_Publisher::DEFAULT_CONNECT_WAIT_MS) == 0,
        bound(vorn::Service::DEFAULT_STATS_TIMER) == 30,
        bound(vorn::Service2::DEFAULT_STATS_TIMER) == 30,
        bound(vorn::Service2::DEFAULT_LOG_SIZE_BYTES) == 40000000,
        bound(vorn::TcpServer3Impl<vorn::HttpServerConnCreator>::DEFAULT_ACCEPT_BACKOFF_MS) == 100,
    };
    const int count = static_cast<int>(sizeof(holds) / sizeof(holds[0]));
    int held = 0;
    for (bool h : holds) held += h;
    std::printf("class constants bound: %d of %d hold\n", held, count);
    return held == count ? 0 : 1;
}

int check_declared_interface_forms() {
    return check_text_cursor<MD::IterMap>("IterMap") + check_text_cursor<MD::MsgT>("MsgT") +
           check_printer_and_kind_forms() + check_thread_name_form() + check_cipher_form() +
           check_class_constants();
}

}  // namespace

namespace {

// Connections and handlers: a first-generation connection set up by its
// owner through the owner operations, and a handler overriding name() and
// is_async() as declared.
class OwnedConnection : public vorn::TcpConnection {
protected:
    void on_data(void*, size_t size, size_t* consumed) override { *consumed = size; }
};

class NamedHandler : public vorn::HttpAsyncHandler {
public:
    using vorn::HttpAsyncHandler::HttpAsyncHandler;
    const char* name() override { return "NamedHandler"; }
    bool is_async() override { return true; }
};

void on_connection_closed(unsigned int id, void* closure) {
    *static_cast<unsigned int*>(closure) = id;
}

int check_connection_forms() {
    vorn::Selector selector;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
    unsigned int closed_id = 0;
    OwnedConnection owned;
    vorn::TcpConnection& conn = owned;
    conn.set_selector(&selector);
    conn.set_func(&on_connection_closed, 7, &closed_id);
    conn.begin_setup(fds[0]);
    if (conn.end_setup("owner") != 0 || conn.state() != vorn::TcpConnection::OPEN) return 1;
    conn.close(false, 0);
    ::close(fds[1]);
    std::printf("TcpConnection owner set-up, closer id %u\n", closed_id);
    if (closed_id != 7) return 1;
    OwnedConnection unused;
    unused.set_selector(&selector);
    if (unused.connect_async_helper(0x7F000001u, 0) == 22) return 1;
    unused.close(false, 0);

    vorn::HttpRequest2 req;
    vorn::HttpContext ctx(nullptr, nullptr, req, "DECLAREDFORMS0001");
    vorn::HttpAsyncHandler* handler = new NamedHandler(ctx);
    std::printf("HttpAsyncHandler::name %s is_async %d\n", handler->name(), handler->is_async());
    const bool named = std::strcmp(handler->name(), "NamedHandler") == 0 && handler->is_async();
    ctx.impl()->m_is_cancelled = true;  // nothing to end when it goes
    delete handler;
    return named ? 0 : 1;
}

}  // namespace

namespace {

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

namespace {

// The record consumer's engine stays out of the facade's reach: no function
// the installed header declares (a friend found through the argument) takes
// a consumer and hands out its engine.
template <class C, class = void>
struct rt_engine_reachable : std::false_type {};
template <class C>
struct rt_engine_reachable<C, std::void_t<decltype(rt_consumer_engine(std::declval<const C&>()))>>
    : std::true_type {};

int check_rt_consumer_engine_hidden() {
    static_assert(!rt_engine_reachable<vorn::RT_Consumer>::value,
                  "rt_consumer_engine is callable from the installed header");
    vorn::RT_Consumer consumer;
    std::printf("RT_Consumer engine reachable %s\n",
                rt_engine_reachable<vorn::RT_Consumer>::value ? "yes" : "no");
    return consumer.is_connected() ? 1 : 0;
}

}  // namespace

namespace {

// The record message's storage (its limits and free-list queries) and the
// iterator's members; the record image built from a message as a plain
// conversion, copied, assigned, swapped, set, applied, expanded, turned into
// a message and printed; the ticket verifier's process-wide lifetime names.
int check_rt_storage_and_image_forms() {
    int failures = 0;
    size_t (*freelist)() = &vorn::RT_MessageRep::rep_freelist_size;
    size_t (*freelist_total)(bool) = &vorn::RT_MessageRep::rep_freelist_total_size;
    const int limits[] = {vorn::RT_MessageRep::MAX_FIDS_PER_MSG,
                          vorn::RT_MessageRep::MAX_FID_VALUE_SZ, vorn::RT_MessageRep::MAX_FID,
                          vorn::RT_MessageRep::MAX_KEY_SIZE, vorn::RT_MessageRep::DEF_KEY_SIZE};
    std::printf("RT_MessageRep free list %zu/%zu limits %d %d %d %d %d\n", freelist(),
                freelist_total(false), limits[0], limits[1], limits[2], limits[3], limits[4]);
    failures += freelist() != 0 || freelist_total(false) != 0 || limits[0] != 254 ||
                limits[1] != 255 || limits[2] != 65535 || limits[3] != 255 || limits[4] != 32;

    vorn::RT_Message msg;
    msg.set_key("IBM");
    msg.append(30, "c");
    msg.append(10, "a");
    vorn::RT_Message::const_iterator it = msg.begin();
    ++it;
    const vorn::RT_Message* iterated = it.msg;
    const vorn::RT_FidField field = it.field;
    const int idx = it.idx;
    std::printf("const_iterator idx %d fid %d\n", idx, field.fid);
    failures += iterated != &msg || idx != 1 || field.fid != 10;

    vorn::RT_RecordInternal image = msg;
    vorn::RT_RecordInternal copy(image);
    vorn::RT_Message other_msg;
    other_msg.set_key("X");
    other_msg.append(5, "x");
    vorn::RT_RecordInternal other = other_msg;
    other = copy;
    other.swap(copy);
    const vorn::rt_errno set = image.set(10, "b", 1);
    const int same = image.check_and_set(10, "b", 1);
    vorn::RT_Message update;
    update.set_key("IBM");
    update.append(20, "n");
    const vorn::rt_errno applied = image.apply(update, true);
    vorn::RT_Message more;
    more.set_key("IBM");
    more.append(40, "m");
    const bool expanded = image.expand(more);
    vorn::RT_Message out;
    image.to_message(&out);
    std::ostringstream printed;
    printed << image;
    std::printf("RT_RecordInternal set %d check_and_set %d apply %d expand %d fields %d\n",
                static_cast<int>(set), same, static_cast<int>(applied), expanded ? 1 : 0,
                out.count());
    failures += set != vorn::RT_NO_ERROR || same != 1 || applied != vorn::RT_NO_ERROR ||
                !expanded || out.count() != 4 || printed.str().rfind("R: key(3): IBM", 0) != 0;

    // The process-wide counters are plain unsigned 32-bit members: pointed
    // to, passed to std::max and printed with %u (read here with no other
    // thread updating them). The copy above counts.
    uint32_t* copies = &vorn::RT_RecordInternal::num_copy_constructions;
    const uint32_t at_least_one = std::max(vorn::RT_RecordInternal::num_copy_constructions, 1u);
    std::printf("RT_RecordInternal copy constructions %u\n",
                vorn::RT_RecordInternal::num_copy_constructions);
    failures += *copies == 0 || at_least_one != *copies;

    uint32_t* ttl = &vorn::TARN_KEYS_TTL;
    const uint32_t min_ttl = vorn::MIN_TARN_KEYS_TTL;
    const int timeout = vorn::TARN_KEY_SERVER_TIMEOUT;
    vorn::TarnVerifier::set_key_cache_ttl(1000);
    std::printf("TARN_KEYS_TTL %u MIN_TARN_KEYS_TTL %u TARN_KEY_SERVER_TIMEOUT %d\n", *ttl, min_ttl,
                timeout);
    failures += *ttl != 1000 || min_ttl != 870 || timeout != 5;
    vorn::TarnVerifier::set_key_cache_ttl(min_ttl);
    return failures;
}

// The first-generation publisher's implementation, reached through the
// publisher's impl: the watch list's request, its pending key by tag, and
// the cancel step, which forgets a pending request's key.
class FormsPublisher : public vorn::RT_Publisher {
public:
    int handle_request(const vorn::RT_Request&, bool*) override { return 0; }
};

int check_publisher_impl_forms() {
    int (vorn::RT_PublisherImpl::*cancel)(int, bool*) = &vorn::RT_PublisherImpl::process_cancel;
    std::string (vorn::RT_PublisherImpl::*key)(int) const = &vorn::RT_PublisherImpl::get_key;
    bool (vorn::RT_KeyWatchList::*insert)(int, const std::string&) =
        &vorn::RT_KeyWatchList::insert_req;
    FormsPublisher pub;
    pub.lock();
    vorn::RT_PublisherImpl* impl = pub.impl;
    const bool inserted = (impl->wl.*insert)(5, "IBM");
    const std::string pending = (impl->*key)(5);
    bool complete = false;
    const int rc = (impl->*cancel)(5, &complete);
    const std::string cancelled = (impl->*key)(5);
    pub.unlock();
    std::printf("RT_PublisherImpl key %s cancel %d complete %d then key \"%s\"\n", pending.c_str(),
                rc, complete ? 1 : 0, cancelled.c_str());
    return !inserted || pending != "IBM" || rc != 0 || !complete || !cancelled.empty();
}

// The second-generation publisher's engine, reached through the
// publisher's impl: its tag database registers, finds and deletes a service,
// whose callback a request reaches with the tag's value.
void forms_req_cb(int tag, const vorn::RT_Request*, void* service_closure, void** tag_closure) {
    *static_cast<int*>(service_closure) = tag;
    *tag_closure = service_closure;
}

int check_publisher2_impl_forms() {
    vorn::RT_Publisher2 pub;
    vorn::ServiceTagDatabase& db = pub.impl->m_database;
    int seen = 0;
    vorn::PublisherService* made = db.new_service("SVC", &forms_req_cb, &seen, true);
    vorn::PublisherService* found = db.find_service("SVC");
    vorn::RT_Request req("SVC", "IBM", false);
    vorn::TagInfo info(7, "SVC");
    if (found != nullptr) found->call_request(req, &info.m_tag_closure);
    const bool pending = found != nullptr && found->m_is_pending;
    const std::string name = found != nullptr ? found->m_name : "";
    db.delete_service("SVC");
    const bool gone = db.find_service("SVC") == nullptr;
    std::printf("RT_Publisher2Impl service %s pending %d called %d closure %d deleted %d\n",
                name.c_str(), pending ? 1 : 0, seen, info.m_tag_closure == &seen ? 1 : 0,
                gone ? 1 : 0);
    return made == nullptr || found != made || name != "SVC" || !pending ||
           info.m_service != "SVC" || info.m_tag_closure != &seen || !gone;
}

}  // namespace

namespace {

// Constructors taken plainly: a text where a URL or a request is expected,
// a stream where a JSON writer is, a message where its price printout is,
// a flag where a loop, an encoding or a lock is, a size where a buffer is.
std::string url_path(const vorn::HttpUrl& url) { return url.path(); }

// A client connection of the program's own, with its base's constructors.
class FormsClient : public vorn::TcpClientConnection2 {
public:
    using vorn::TcpClientConnection2::TcpClientConnection2;
    void on_data(void*, size_t, size_t* nread) override { *nread = 0; }
};

// The same on the first-generation loop.
class FormsGen1Client : public vorn::TcpClientConnection {
public:
    using vorn::TcpClientConnection::TcpClientConnection;

protected:
    void on_data(void*, size_t size, size_t* consumed) override { *consumed = size; }
};

int check_plain_constructor_forms() {
    int failures = 0;
    vorn::HttpUrl url = "http://127.0.0.1:8080/items/7";
    vorn::HttpRequest2 request = std::string("http://127.0.0.1/a?b=1");
    const bool urls = url.host() == "127.0.0.1:8080" && url_path("http://h/x") == "/x" &&
                      request.url().query() == "b=1";
    failures += !urls;
    std::ostringstream out;
    vorn::JsonStreamWriter writer = out;
    writer.array_begin().value(1).array_end().flush();
    failures += out.str() != "[1]";
    MD::IterMap msg = false;
    MD::PriceOutput printout = msg;
    std::ostringstream printed;
    printed << printout;
    vorn::Selector2 loop = false;
    vorn::Lock lock = true;
    vorn::DynBuffer buffer = 64;
    lock.lock();
    lock.unlock();
    failures += loop.dispatch(0, nullptr) != 0 || buffer.capacity() < 64;
    // A pool where a task is, a loop where a client connection is, a
    // descriptor where a readiness record is.
    vorn::APCScheduler pool;
    vorn::apc task = &pool;
    FormsClient client = &loop;
    vorn::EpollData record = 7;
    vorn::Selector gen1_loop;
    FormsGen1Client gen1_client = &gen1_loop;
    const bool loop_forms = task.state() == vorn::APC_UNSCHEDULED && client.dead() &&
                            client.get_selector() == &loop && record.fd() == 7 &&
                            !record.is_being_watched(vorn::EpollData::OP_BOTH) &&
                            gen1_client.dead();
    failures += !loop_forms;
    std::printf("plain constructors: task, clients and readiness record %s\n",
                loop_forms ? "yes" : "no");
    std::printf("plain constructors: url %s, json %s, loop and buffer %s\n", urls ? "yes" : "no",
                out.str().c_str(), buffer.capacity() >= 64 ? "yes" : "no");
    return failures;
}

// The logger's environment reader, constructed by a program: it applies the
// LOGGER_* variables as they stand.
int check_log_environment_reader_form() {
    const size_t before = vorn::Logger::get_max_size();
    setenv("LOGGER_LIMIT", "7", 1);
    vorn::LogEnvironmentReader reader;
    const size_t after = vorn::Logger::get_max_size();
    unsetenv("LOGGER_LIMIT");
    vorn::Logger::set_max_size(before);
    std::printf("log environment reader: limit %zu\n", after);
    return after != 7000000u;
}

}  // namespace

namespace {

// The connection pool's counted client reference and the client's
// send_request and reset forms.
class IgnoreResponses : public vorn::HttpConnectionPool::Delegate {
public:
    void on_header(vorn::HttpConnectionPool::Client&, const vorn::HttpResponse2&) override {}
    void on_body(vorn::HttpConnectionPool::Client&, const char*, size_t,
                 vorn::HttpContentStatus) override {}
};

int check_pool_reference_forms() {
    vorn::Selector2 loop;
    int failures = 0;
    {
        vorn::HttpConnectionPool pool(&loop);
        IgnoreResponses delegate;
        vorn::HttpConnectionPool::ClientReference none;
        vorn::HttpConnectionPool::ClientReference ref = pool.allocate(&delegate);
        vorn::HttpConnectionPool::ClientReference copy = ref;
        none = copy;
        vorn::HttpRequest2 req;
        req.url().reset("http://127.0.0.1:1/declared");
        const int sent = copy->send_request(req);
        const int grouped = (*ref).send_request("forms", req);
        const bool pending = ref->request() != nullptr;
        ref->reset();
        std::printf("ClientReference %d send_request %d %d reset %s\n", none ? 1 : 0, sent, grouped,
                    pending && ref->request() == nullptr ? "yes" : "no");
        failures += !none || &*none != &*ref || sent != 0 || grouped != 0 || !pending ||
                    ref->request() != nullptr;
    }
    int code = 0;
    loop.dispatch(0, &code);  // deferred deletions of the pool's connections
    return failures;
}

}  // namespace

namespace {

// The blocking client's socket in namespace detail: the peer resolved by the
// friend parser, both printers, the counter, and connect_impl taken as a
// member of the declared type, connecting to a listener of the check's own.
int check_client_socket_forms() {
    int failures = 0;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 1;
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    int (*parse)(vorn::detail::PeerAddress*, const std::string&, unsigned short) =
        &vorn::detail::sys_parse_ip_port;
    std::ostream& (*print_peer)(std::ostream&, const vorn::detail::PeerAddress&) =
        &vorn::detail::operator<<;
    std::ostream& (*print_counter)(std::ostream&, const vorn::detail::SuccessFailureCounter&) =
        &vorn::detail::operator<<;
    int (vorn::detail::HttpClientSocket::*connect_impl)(const vorn::detail::PeerAddress&, int) =
        &vorn::detail::HttpClientSocket::connect_impl;
    vorn::detail::PeerAddress peer;
    const int parsed = parse(&peer, host, 80);
    vorn::detail::HttpClientSocket sock;
    const int connected = (sock.*connect_impl)(peer, 2000);
    const bool same_peer = sock.peer_address().host() == host;
    sock.close();
    vorn::detail::SuccessFailureCounter counter("forms");
    counter.increment_success_count();
    counter.increment_failure_count();
    std::ostringstream os;
    print_peer(os, peer);
    print_counter(os, counter);
    std::printf("HttpClientSocket::connect_impl %d %d peer %s total %lld\n", parsed, connected,
                os.str().find(host) != std::string::npos ? "printed" : "missing",
                static_cast<long long>(counter.get_total_count()));
    failures += parsed != 0 || connected != 0 || !same_peer || !sock.is_closed() ||
                counter.get_total_count() != 2 || os.str().find(host) == std::string::npos;
    ::close(listener);
    return failures;
}

}  // namespace

namespace {

// The date-time readers of the message library's C interface through
// pointers of their declared types; the unix-domain listener with its path
// as a string; the bulk removal's record and offset pair; the framework's
// one-time-password client with the operations of its counter file,
// password, login, session and token fetch.
int check_misc_declared_forms() {
    int failures = 0;
    bool (*date_of)(MD_DateTimeHandle*, int*) = &MD_DateTime_date;
    bool (*time_of)(MD_DateTimeHandle*, int*) = &MD_DateTime_time;
    bool (*offset_of)(MD_DateTimeHandle*, int16_t*) = &MD_DateTime_exch_gmt_offset;
    MD_DateTimeHandle* when = MD_DateTime_new(20261211, 93000000, -300);
    int date = 0, time = 0;
    int16_t offset = 0;
    failures += !date_of(when, &date) || !time_of(when, &time) || !offset_of(when, &offset) ||
                date != 20261211 || time != 93000000 || offset != -300;
    MD_DateTime_delete(when);

    char folder[] = "/tmp/qv_forms.XXXXXX";
    if (::mkdtemp(folder) == nullptr) return failures + 1;
    const std::string dir = folder;
    int (*listen_at)(vorn::sys_socket_t*, std::string, bool) = &vorn::sys_unix_server_open;
    vorn::sys_socket_t listener = -1;
    const int listened = listen_at(&listener, dir + "/forms.sock", true);
    failures += listened != 0 || listener < 0;
    if (listener >= 0) ::close(listener);
    ::unlink((dir + "/forms.sock").c_str());

    typedef MD::FieldOffsetPair<const uint8_t*> Pair;
    const uint8_t bytes[2] = {0, 0};
    Pair pairs[] = {{bytes, 4}, {bytes + 1, 9}};
    std::sort(std::begin(pairs), std::end(pairs), std::greater<Pair>());
    failures += pairs[0].offset != 9 || pairs[0].field != bytes + 1 || !(pairs[0] > pairs[1]);

    typedef vorn::OtpAuthenticator Otp;
    void (Otp::*set_info)(const Otp::ConnectionInfo&, bool) = &Otp::set_connection_info;
    std::string (Otp::*generate)(int64_t, int64_t&) = &Otp::generate_otp;
    bool (Otp::*read_text)(std::string&, std::string&) = &Otp::read_counter_file;
    bool (Otp::*read_number)(std::string&, int64_t&) = &Otp::read_counter_file;
    bool (Otp::*write_text)(const char*, const char*) = &Otp::write_counter_file;
    bool (Otp::*write_number)(const char*, int64_t) = &Otp::write_counter_file;
    void (Otp::*otp_endpoints)(const std::string&, const std::string&, const std::string&) =
        &Otp::set_otp_endpoints;
    void (Otp::*tarn_endpoints)(const std::string&, const std::string&) = &Otp::set_tarn_endpoints;
    bool (Otp::*authenticate)(std::string&, Otp::RenewFailedCallback) = &Otp::authenticate;
    int (Otp::*attempts)(std::string&) = &Otp::authenticate_otp;
    int (Otp::*attempt)(std::string&) = &Otp::make_otp_request;
    bool (Otp::*token)(std::string&, std::string&) = &Otp::get_quillora_token;
    std::string (Otp::*auth_token)() = &Otp::otp_auth_token;
    void (Otp::*clear)() = &Otp::clear_otp_session;
    void (Otp::*cancel)() = &Otp::cancel_otp_timer;
    Otp::SetTimerResult (Otp::*arm)() = &Otp::setup_otp_session_renew;
    void (Otp::*renew)(unsigned) = &Otp::renew_otp_session;
    void (*expire)(unsigned, void*, vorn::sys_time_t, int) = &Otp::on_otp_session_expire;
    bool (Otp::*write_session)(const std::string&, const std::string&, const std::string&) =
        &Otp::write_session_file;
    bool (Otp::*read_session)(std::string&, std::string&, std::string&) = &Otp::read_session_file;
    (void)attempts;
    (void)attempt;
    (void)token;
    (void)renew;
    (void)expire;
    (void)authenticate;
    (void)arm;

    Otp otp;
    Otp::ConnectionInfo info;
    info.user = "ab-7";
    info.device_id = "forms";
    info.key = std::string(128, 'a');
    info.counter = "41";
    info.counter_filepath = dir;
    info.machine_account = true;
    (otp.*set_info)(info, true);
    (otp.*otp_endpoints)("127.0.0.1:1", "/login", "X-Hxq-Auth-Token");
    (otp.*tarn_endpoints)("127.0.0.1:1", "/token");
    int64_t next = 0;
    const std::string password = (otp.*generate)(41, next);
    const bool written =
        (otp.*write_number)(info.key.c_str(), next) && (otp.*write_text)(info.key.c_str(), "43");
    std::string key, counter_text;
    int64_t counter = 0;
    const bool read = (otp.*read_text)(key, counter_text) && (otp.*read_number)(key, counter);
    std::string token_read, session_read, expiry_read;
    const bool session = (otp.*write_session)("tok", "sid", "exp") &&
                         (otp.*read_session)(token_read, session_read, expiry_read);
    (otp.*clear)();
    (otp.*cancel)();
    std::printf("OtpAuthenticator password %zu chars, next %lld, file counter %s, session %s\n",
                password.size(), static_cast<long long>(next), counter_text.c_str(),
                session ? session_read.c_str() : "-");
    failures += password.size() != 128 || next != 42 || !written || !read || counter != 43 ||
                counter_text != "43" || !session || session_read != "sid" ||
                !(otp.*auth_token)().empty() || otp.user() != "ab" || otp.serial() != "7";
    ::unlink((dir + "/forms.data").c_str());
    ::unlink((dir + "/forms-Session.data").c_str());
    ::rmdir(folder);
    std::printf("date-time readers, unix listener by string, offset pairs: %s\n",
                failures == 0 ? "yes" : "no");
    return failures;
}

}  // namespace

namespace {

// The value tree's iterators in the standard algorithms, a changing iterator
// taken as a read-only one, select, and the escaped-string writer spelled
// with its template arguments.
int check_iterator_and_escape_forms() {
    const std::string text = R"({"a":[1,2,3],"b":{"c":"x"}})";
    vorn::JsonMemoryReader reader(text.data(), text.size());
    vorn::JsonValue doc;
    reader >> doc;
    vorn::JsonValue& list = doc["a"];
    const auto n = std::distance(list.begin(), list.end());
    vorn::JsonValue::iterator two = std::find_if(
        list.begin(), list.end(), [](const vorn::JsonValue& v) { return v.to_int64() == 2; });
    vorn::JsonValue::const_iterator read_only = two;
    const vorn::JsonValue& c = doc.select("b.c");
    std::printf("JsonValue distance %ld find_if %lld select %s\n", static_cast<long>(n),
                static_cast<long long>(read_only->to_int64()), c.to_string().c_str());
    int failures = n != 3 || read_only->to_int64() != 2 || c.to_string() != "x";

    std::ostringstream os;
    vorn::to_escaped_string<char, std::string>(os, std::string("a|b"));
    vorn::to_escaped_string<char, std::pair<std::string, int>>(
        os, std::make_pair(std::string("k)"), 1));
    std::printf("to_escaped_string explicit %s\n", os.str().c_str());
    failures += os.str() != "a\\|b(k\\)|1)";
    return failures;
}

// A value indexed by integers of every width and sign, the reader's map
// forms, a route entry deleted and held as a local, and a context made from a
// key held as a constant string.
int check_index_entry_and_key_forms() {
    const std::string text = R"([10,20,30])";
    vorn::JsonMemoryReader reader(text.data(), text.size());
    vorn::JsonValue list;
    reader >> list;
    const vorn::JsonValue& read_only = list;
    unsigned u = 0;
    uint32_t u32 = 1;
    long l = 2;
    int64_t i64 = 2;
    long long sum = 0;
    for (unsigned i = 0; i < list.size(); ++i) sum += list[i].to_int64();
    sum += read_only[u].to_int64() + read_only[u32].to_int64() + read_only[l].to_int64();
    list[i64] = vorn::JsonValue(int64_t{7});
    list[u32] = vorn::JsonValue(int64_t{8});
    std::printf("JsonValue integer indexes %lld %lld %lld\n", sum,
                static_cast<long long>(list[l].to_int64()),
                static_cast<long long>(list[1u].to_int64()));
    int failures = sum != 120 || list[l].to_int64() != 7 || list[1u].to_int64() != 8;

    const std::string maps = R"({"a":{"b":["c"]}})";
    vorn::JsonMemoryReader map_reader(maps.data(), maps.size());
    std::map<std::string, std::map<std::string, std::vector<std::string>>> nested;
    map_reader.parse_map(nested);
    std::printf("JsonReader parse_map %s\n", nested["a"]["b"].at(0).c_str());
    failures += nested["a"]["b"] != std::vector<std::string>{"c"};

    vorn::HttpHandlerRegistration reg("/declared");
    vorn::FactoryHandler* entry = new vorn::FactoryHandler(nullptr, reg, nullptr);
    delete entry;
    vorn::FactoryHandler local(nullptr, reg, nullptr);
    std::printf("FactoryHandler local %s\n", local.registration().route().c_str());
    failures += local.registration().route() != "/declared";

    vorn::HttpRequest2 req;
    const std::string key = "DECLAREDFORMS0002";
    vorn::HttpContext ctx(nullptr, nullptr, req, key);
    std::printf("HttpContext key %s\n", ctx.request_key().c_str());
    failures += ctx.request_key() != key;
    return failures;
}

// A record request parsed from a char buffer as the declaration reads (an
// exact form, not one that also fits the service and key form), an address
// kind of the program's own that overrides copy() and resolve() as declared,
// and the URL helper the address texts use kept out of the library's symbols.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wpedantic"
int check_rt_request_and_address_forms() {
    int failures = 0;
    char buf[32] = {0};
    int err = 1;
    vorn::RT_Request from_chars(buf, 0, &err);
    std::printf("RT_Request(char buffer, 0, &err) %d\n", err);
    failures += err != vorn::RT_E_PROTOCOL;
    // No body, written each way: the body form. A const buffer and a literal:
    // the text form.
    const char* cbuf = buf;
    int errs[6] = {1, 1, 1, 1, 1, 1};
    vorn::RT_Request from_nullptr(nullptr, 0, &errs[0]);
    vorn::RT_Request from_null(NULL, 0, &errs[1]);
    vorn::RT_Request from_zero(0, 0, &errs[2]);
    vorn::RT_Request from_braces({}, 0, &errs[3]);
    vorn::RT_Request from_const_chars(cbuf, 0, &errs[4]);
    vorn::RT_Request from_literal("\0\0\0\x01\x01\0\0\0\0\0\0\0\0\0", 14, &errs[5]);
    std::printf("RT_Request(nullptr|NULL|0|{}|const char*|literal, ...) %d %d %d %d %d %d\n",
                errs[0], errs[1], errs[2], errs[3], errs[4], errs[5]);
    for (int i = 0; i < 4; ++i) failures += errs[i] != vorn::RT_E_INVAL;
    failures += errs[4] != vorn::RT_E_PROTOCOL;
    failures += errs[5] != vorn::RT_NO_ERROR || from_literal.get_tag() != 1;

    struct FixedAddress : vorn::RT_ConnectionProtocol {
        FixedAddress() : vorn::RT_ConnectionProtocol("app-1", "pw", "fixed") {}
        vorn::RT_ConnectionProtocol* copy() override { return new FixedAddress(*this); }
        int resolve(unsigned int* ip, unsigned short* port) override {
            *ip = 0x7f000001u;
            *port = 7001;
            return 0;
        }
    };
    FixedAddress mine;
    vorn::RT_ConnectionProtocol& base = mine;
    std::unique_ptr<vorn::RT_ConnectionProtocol> copied(base.copy());
    unsigned int ip = 0;
    unsigned short port = 0;
    const int rc = copied->resolve(&ip, &port);
    std::printf("RT_ConnectionProtocol subclass copy %s@%s resolve %d port %u\n",
                copied->user.c_str(), copied->host.c_str(), rc, unsigned(port));
    failures += copied->user != "app" || copied->serial != "1" || rc != 0 || port != 7001;

    const bool exported =
        dlsym(RTLD_DEFAULT,
              "_ZN4vorn24make_url_from_connectionERKNSt7__cxx1112basic_stringIcSt11"
              "char_traitsIcESaIcEEE") != nullptr;
    std::printf("make_url_from_connection exported %s\n", exported ? "yes" : "no");
    failures += exported;
    return failures;
}
#pragma GCC diagnostic pop

// The command line's exists with 0, NULL, {} and integers of any type as
// the flag, text as a comma list.
int check_argument_flag_forms() {
    const vorn::ArgumentParser args(std::vector<std::string>{"prog", "-o", "-v,-q"});
    const std::vector<int> one{1};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion-null"
    const bool flags = args.exists("-v,-q", 0) && args.exists(std::string("-v,-q"), 0) &&
                       args.exists("-v,-q", NULL) && args.exists("-v,-q", 0u) &&
                       args.exists("-v,-q", {}) && !args.exists("-v,-q", one.size());
#pragma GCC diagnostic pop
    const bool list = !args.exists("-o", "-v,-q");
    std::printf("ArgumentParser exists flag forms %d list form %d\n", flags ? 1 : 0, list ? 1 : 0);
    return !flags || !list;
}

// The C message writers of date-times as pointers of their declared type.
int check_datetime_writer_forms() {
    bool (*add)(const MD_Message*, FieldID, MD_DateTime*) = &MD_Message_add_datetime;
    bool (*update)(const MD_Message*, FieldID, MD_DateTime*) = &MD_Message_update_datetime;
    std::printf("MD_Message datetime writers %s\n", add && update ? "taken" : "missing");
    return !add || !update;
}

// The current log level read as a LogLevel, passed back to the setter and
// printed as its level text.
int check_log_level_form() {
    const vorn::LogLevel before = vorn::Logger::log_level(vorn::VORN_LOG_WARN);
    const vorn::LogLevel l = vorn::g_currloglevel;
    const vorn::LogLevel again = vorn::Logger::log_level(vorn::g_currloglevel);
    std::ostringstream os;
    os << vorn::g_currloglevel;
    vorn::Logger::log_level(before);
    std::printf("g_currloglevel %s\n", os.str().c_str());
    return l != vorn::VORN_LOG_WARN || again != vorn::VORN_LOG_WARN || os.str() != "WARN ";
}

// The debug bits as a plain unsigned 32-bit word: printed with "%u" and its
// address taken as a uint32_t* (declared again at the top, as a user would).
int check_debug_flags_form() {
    vorn::Logger::set_debug(vorn::DEB_TRACE);
    uint32_t* p = &vorn::g_logDebugFlags;
    std::printf("g_logDebugFlags %u\n", vorn::g_logDebugFlags);
    const bool set = *p == static_cast<uint32_t>(vorn::DEB_TRACE);
    vorn::Logger::clear_debug();
    return !set || vorn::g_logDebugFlags != 0;
}

// The directory's enumerations through the text templates its header
// brings in.
int check_directory_enum_text_forms() {
    const vorn::HxqaServiceRegistration reg;
    const std::string state = to_string(reg.state());
    const vorn::HxqaService::Deployer deployer =
        vorn::from_string<vorn::HxqaService::Deployer>("WebDeploy");
    std::printf("directory to_string %s from_string %d\n", state.c_str(),
                static_cast<int>(deployer));
    return state != "unknown" || deployer != vorn::HxqaService::DEPLOYER_WEBDEPLOY;
}

}  // namespace

// In service_header_forms.cpp, which includes the service's header alone.
int check_service_header_forms();
namespace {

// The event-driven client built plainly from its loop by a subclass that
// inherits its constructor.
class FormsAsyncClient : public vorn::HttpAsyncClientConnection {
public:
    using vorn::HttpAsyncClientConnection::HttpAsyncClientConnection;
    void on_response(int, vorn::HttpRequest2&, vorn::HttpResponse2&) override {}
};

// The own-socket client's request side in namespace detail: the host and the
// serialisation through pointers of their declared types, the request
// statistics with their map type, and the counter built plainly from its
// name.
int check_http_client_request_forms() {
    int (*host_of)(std::string*, vorn::HttpResponse2*, const vorn::HttpRequest2&) =
        &vorn::detail::get_host;
    int (*serialize)(vorn::DynBuffer*, vorn::HttpResponse2*, const vorn::HttpRequest2&) =
        &vorn::detail::serialize_request;
    vorn::HttpRequest2 request;
    request.url().reset("http://127.0.0.1:8080/forms");
    vorn::HttpResponse2 response;
    std::string host;
    vorn::DynBuffer wire(512);
    const int found = host_of(&host, &response, request);
    const int written = serialize(&wire, &response, request);
    const std::string text(reinterpret_cast<const char*>(wire.data()), wire.size());
    vorn::detail::RequestStats stats;
    stats.increment_success_count();
    stats.increment_error_count();
    stats.response_status(vorn::HTTPSTATUS_OK);
    stats.print();
    vorn::detail::RequestStats::status_count_map_t counts;
    counts[vorn::HTTPSTATUS_SERVICE_UNAVAILABLE] = 1;
    vorn::detail::SuccessFailureCounter counter = std::string("plain");
    vorn::Selector2 loop;
    FormsAsyncClient client = &loop;
    const bool ok = found == 0 && host == "127.0.0.1:8080" && written == 0 &&
                    text.rfind("GET /forms HTTP/1.1\r\n", 0) == 0 && counts.size() == 1 &&
                    counter.get_name() == "plain" && client.get_selector() == &loop &&
                    client.connect_timeout() == 5;
    std::printf("HttpClient3 request side: host %s, request %s, plain counter and client %s\n",
                host.c_str(), written == 0 ? "written" : "refused", ok ? "yes" : "no");
    return ok ? 0 : 1;
}

}  // namespace

int main() {
    int failures = 0;
    failures += check_consumer_forms();
    failures += check_message_forms();
    failures += check_record_forms();
    failures += check_server_forms();
    failures += check_json_config_forms();
    failures += check_rt_core_forms();
    failures += check_declared_interface_forms();
    failures += check_connection_forms();
    failures += check_http_forms();
    failures += check_rt_consumer_engine_hidden();
    failures += check_rt_storage_and_image_forms();
    failures += check_publisher_impl_forms();
    failures += check_publisher2_impl_forms();
    failures += check_plain_constructor_forms();
    failures += check_log_environment_reader_form();
    failures += check_pool_reference_forms();
    failures += check_client_socket_forms();
    failures += check_misc_declared_forms();
    failures += check_iterator_and_escape_forms();
    failures += check_index_entry_and_key_forms();
    failures += check_rt_request_and_address_forms();
    failures += check_service_header_forms();
    failures += check_argument_flag_forms();
    failures += check_datetime_writer_forms();
    failures += check_log_level_form();
    failures += check_debug_flags_form();
    failures += check_directory_enum_text_forms();
    failures += check_http_client_request_forms();
    std::printf("declared forms: %d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
