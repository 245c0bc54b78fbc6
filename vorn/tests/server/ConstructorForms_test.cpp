// Framework constructors that take one argument convert implicitly, as they
// are declared: a caller may write `vorn::HttpUrl u = text;` or pass the
// argument where the class is expected. The guards over locks stay explicit.
#include <gtest/gtest.h>
#include <pthread.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "vorn/api/vorn_Directory.h"
#include "vorn/config/vorn_ArgumentParser.h"
#include "vorn/gen1/vorn_Selector.h"
#include "vorn/http/vorn_HttpBody.h"
#include "vorn/http/vorn_HttpConnectionPool.h"
#include "vorn/http/vorn_HttpRequest2.h"
#include "vorn/http/vorn_HttpTiming.h"
#include "vorn/http/vorn_HttpUrl.h"
#include "vorn/json/vorn_JsonHttpContentReader.h"
#include "vorn/json/vorn_JsonReader.h"
#include "vorn/json/vorn_JsonToken.h"
#include "vorn/json/vorn_JsonWriter.h"
#include "vorn/loop/vorn_APCScheduler.h"
#include "vorn/loop/vorn_BufferValidator.h"
#include "vorn/loop/vorn_EpollSocketManager.h"
#include "vorn/loop/vorn_RingBuffer.h"
#include "vorn/loop/vorn_Selector2.h"
#include "vorn/loop/vorn_SysAsyncCommand.h"
#include "vorn/loop/vorn_TcpClient.h"
#include "vorn/loop/vorn_TcpConnection2.h"
#include "vorn/rt/vorn_RT_Protocol.h"
#include "vorn/server/vorn_HttpContext.h"
#include "vorn/server/vorn_HttpHandler.h"
#include "vorn/server/vorn_HttpService.h"
#include "vorn/server/vorn_HttpServiceHandlers.h"
#include "vorn/server/vorn_HttpUrlHandler.h"
#include "vorn/server/vorn_WuxLogger.h"
#include "vorn/service/vorn_Service2.h"
#include "vorn/sys/vorn_Lockable.h"
#include "vorn/text/vorn_DynBuffer.h"
#include "vorn/text/vorn_PrintTime.h"

namespace {

// True when From converts to To implicitly, as in a copy-initialisation or a return. An explicit
// constructor makes it false even where a direct `To(from)` would compile, so marking a checked
// constructor explicit breaks the build here.
template <class From, class To>
constexpr bool converts = std::is_convertible<From, To>::value;

// Foundation and loops.
static_assert(converts<size_t, vorn::DynBuffer>, "DynBuffer(size_t)");
// Both halves share one message, so a failure names the class but not which of the two sources
// stopped converting.
static_assert(converts<bool, vorn::Lock> && converts<pthread_mutex_t*, vorn::Lock>, "Lock");
// One bool has to be enough for this to hold. If the second parameter of the named constructor
// lost its default, the check would fail just as it would with explicit.
static_assert(converts<bool, vorn::Lockable>, "Lockable(bool, bool)");
static_assert(converts<size_t, vorn::BufferValidator>, "BufferValidator(size_t)");
static_assert(converts<bool, vorn::Selector2> && converts<bool, vorn::Selector>, "loops");
static_assert(converts<size_t, vorn::RingBuffer>, "RingBuffer(size_t)");
static_assert(converts<vorn::Selector2*, vorn::APCScheduler>, "APCScheduler(Selector2*)");
static_assert(converts<vorn::Selector2*, vorn::SysAsyncCommand>, "SysAsyncCommand");
static_assert(converts<vorn::APCScheduler*, vorn::apc>, "apc(APCScheduler*)");
static_assert(converts<vorn::sys_socket_t, vorn::EpollData>, "EpollData(sys_socket_t)");
// A client connection of the caller's, taking its base's constructors.
struct FormsClient : vorn::TcpClientConnection2 {
    using vorn::TcpClientConnection2::TcpClientConnection2;
    // Does nothing with the data. is_convertible is false for an abstract target, so a pure
    // virtual added to the base needs a body here too, or the next check fails for that reason
    // alone.
    void on_data(void*, size_t, size_t*) override {}
};
// Inherited constructors keep their explicit or implicit form, so this really tests how the base
// declares its own.
static_assert(converts<vorn::Selector2*, FormsClient>, "TcpClientConnection2(Selector2*)");
static_assert(converts<vorn::Selector*, vorn::TcpClient>, "TcpClient(Selector*)");
// HTTP and JSON.
static_assert(converts<const char*, vorn::HttpUrl> && converts<std::string, vorn::HttpUrl>,
              "HttpUrl");
// An implicit conversion may contain one user-defined step. The string therefore has to reach a
// constructor of the request itself; going through HttpUrl first would be a second step and would
// not count.
static_assert(converts<std::string, vorn::HttpRequest2>, "HttpRequest2(url)");
static_assert(converts<const vorn::HttpRequest2&, vorn::HttpRequestPrinter>, "printer");
// The source is spelled as a non-const reference on purpose: a plain HttpBody would be tested as
// an rvalue, which cannot bind to a non-const reference parameter. The two stream checks below
// depend on the same spelling.
static_assert(converts<vorn::HttpBody&, vorn::JsonHttpContentReader>, "JsonHttpContentReader");
static_assert(converts<std::ostream&, vorn::JsonStreamWriter>, "JsonStreamWriter");
static_assert(converts<std::istream&, vorn::JsonStreamReader>, "JsonStreamReader");
static_assert(converts<vorn::Selector2*, vorn::HttpConnectionPool>, "HttpConnectionPool");
static_assert(converts<const vorn::HttpRequest2&, vorn::HttpTimingData> &&
                  converts<const vorn::HttpRequest2&, vorn::HttpTiming>,
              "timing");
// Platform, configuration, services and server.
static_assert(converts<std::string, vorn::HxqaService> &&
                  converts<std::string, vorn::HxqaVersionSet> &&
                  converts<std::string, vorn::HxqaLabel> &&
                  converts<std::string, vorn::HxqaMachine>,
              "directory records");
static_assert(converts<std::vector<std::string>, vorn::ArgumentParser>, "ArgumentParser");
static_assert(converts<const vorn::Service2::Options&, vorn::Service2>, "Service2(Options)");
static_assert(converts<const vorn::HttpService::Options&, vorn::HttpService>, "HttpService");
static_assert(converts<const vorn::WuxLoggerConfiguration&, vorn::WuxLogger>, "WuxLogger");
static_assert(converts<const char*, vorn::HttpUrlHandler>, "HttpUrlHandler(name)");
static_assert(converts<const vorn::HttpContext&, vorn::HttpAsyncHandler> &&
                  converts<const vorn::HttpContext&, vorn::HttpHandler> &&
                  converts<const vorn::HttpContext&, vorn::FrameworkHandler>,
              "handlers");
// Record protocol.
static_assert(converts<bool, vorn::RT_Protocol>, "RT_Protocol(bool)");
static_assert(converts<vorn::RT_Protocol*, vorn::KeepaliveHelper>, "KeepaliveHelper");
// Explicit by their declaration, or a trap as a silent conversion.
static_assert(!converts<vorn::sys_time_t, vorn::print_time>, "print_time stays explicit");
static_assert(!converts<pthread_mutex_t&, vorn::ScopedLock<pthread_mutex_t>> &&
                  !converts<const vorn::Lock&, vorn::ScopedLock<vorn::Lock>>,
              "lock guards stay explicit");

// Returns the host by value, because a caller that passes text creates a temporary HttpUrl that is
// gone at the end of the calling expression.
std::string host_of(const vorn::HttpUrl& url) { return url.host(); }

TEST(ConstructorForms, TextStandsForAUrlAndARequest) {
    const std::string text = "http://127.0.0.1:8080/items/7?x=1";
    vorn::HttpUrl url = text;
    EXPECT_EQ("/items/7", url.path());
    // The text becomes an HttpUrl at the call. The host keeps its port here, while the next check,
    // with no port in the URL, gets the bare address.
    EXPECT_EQ("127.0.0.1:8080", host_of(text));
    // A literal arrives as const char*, and going through std::string would be a second
    // user-defined step, so this call depends on a constructor that takes the pointer directly.
    EXPECT_EQ("127.0.0.1", host_of("http://127.0.0.1/a"));
    // The query is expected without its question mark: "?x=1" in the text gives "x=1".
    vorn::HttpRequest2 request = text;
    EXPECT_EQ("x=1", request.url().query());
}

TEST(ConstructorForms, StreamsStandForTheirJsonWriterAndReader) {
    std::ostringstream out;
    vorn::JsonStreamWriter writer = out;
    // Flushed before the check, because the stream is read while the writer is still alive and no
    // destructor has run to push out the rest.
    writer.array_begin().value(7).array_end().flush();
    EXPECT_EQ("[7]", out.str());
    std::istringstream in("[1]");
    vorn::JsonStreamReader reader = in;
    // Stops the test on failure, since the next line reads the token this call loads. From "[1]"
    // that first token is the opening bracket; the number is never read.
    ASSERT_TRUE(reader.next_token());
    EXPECT_EQ(vorn::JsonToken::json_token_array_begin, reader.current_token().m_type);
}

}  // namespace
