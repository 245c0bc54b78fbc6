// The forwarding headers left at the framework's old header paths: each old
// path is included here and something it declares is named, so a forwarder
// that stops resolving fails this build; and every forwarder in the include
// tree must be on this list, so none is added or dropped unnoticed. Reads the
// source tree only; one thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <type_traits>

#include "vorn/TmpBuffer.h"
#include "vorn/http/vorn_HttpHeader.h"
#include "vorn/http/vorn_HttpRequest.h"
#include "vorn/http/vorn_HttpResponse.h"
#include "vorn/http/vorn_ResponseParser.h"
#include "vorn/loop/vorn_InactivityMonitor.h"
#include "vorn/loop/vorn_Selector.h"
#include "vorn/loop/vorn_TcpClientConnection.h"
#include "vorn/loop/vorn_TcpConnection.h"
#include "vorn/vorn_ArgsDump.h"
#include "vorn/vorn_Atomic.h"
#include "vorn/vorn_Base64.h"
#include "vorn/vorn_DynBuffer.h"
#include "vorn/vorn_Env.h"
#include "vorn/vorn_HashMap.h"
#include "vorn/vorn_HexDump.h"
#include "vorn/vorn_HostInfo.h"
#include "vorn/vorn_LibHooks.h"
#include "vorn/vorn_Lockable.h"
#include "vorn/vorn_LogSink.h"
#include "vorn/vorn_Logger.h"
#include "vorn/vorn_MailAlert.h"
#include "vorn/vorn_PostOffice.h"
#include "vorn/vorn_PrintTime.h"
#include "vorn/vorn_Process.h"
#include "vorn/vorn_RateLimit.h"
#include "vorn/vorn_Socks.h"
#include "vorn/vorn_StatsManager.h"
#include "vorn/vorn_StreamUtils.h"
#include "vorn/vorn_StringUtils.h"
#include "vorn/vorn_SubjectPattern.h"
#include "vorn/vorn_TimeUtils.h"
#include "vorn/vorn_UrlCoding.h"
#include "vorn/vorn_VarInt.h"
#include "vorn/vorn_WideText.h"
#include "vorn/vorn_Zlib.h"

#ifndef VORN_LOG_LIMITED
#error "vorn/vorn_RateLimit.h no longer brings VORN_LOG_LIMITED"
#endif

namespace {

namespace fs = std::filesystem;

// Old paths below vorn/include/vorn/, each a forwarder to the header's area.
const std::set<std::string> kForwarders = {
    "TmpBuffer.h",
    "http/vorn_HttpHeader.h",
    "http/vorn_HttpRequest.h",
    "http/vorn_HttpResponse.h",
    "http/vorn_ResponseParser.h",
    "loop/vorn_InactivityMonitor.h",
    "loop/vorn_Selector.h",
    "loop/vorn_TcpClientConnection.h",
    "loop/vorn_TcpConnection.h",
    "vorn_ArgsDump.h",
    "vorn_Atomic.h",
    "vorn_Base64.h",
    "vorn_DynBuffer.h",
    "vorn_Env.h",
    "vorn_HashMap.h",
    "vorn_HexDump.h",
    "vorn_HostInfo.h",
    "vorn_LibHooks.h",
    "vorn_Lockable.h",
    "vorn_LogSink.h",
    "vorn_Logger.h",
    "vorn_MailAlert.h",
    "vorn_PostOffice.h",
    "vorn_PrintTime.h",
    "vorn_Process.h",
    "vorn_RateLimit.h",
    "vorn_Socks.h",
    "vorn_StatsManager.h",
    "vorn_StreamUtils.h",
    "vorn_StringUtils.h",
    "vorn_SubjectPattern.h",
    "vorn_TimeUtils.h",
    "vorn_UrlCoding.h",
    "vorn_VarInt.h",
    "vorn_WideText.h",
    "vorn_Zlib.h",
};

// The static_asserts are settled by the compiler, so a missing name stops the build before any
// test runs; at run time the body only makes the base64 call at its end. is_class_v is content
// with a type that is merely declared, while is_abstract_v and is_base_of_v need the full
// definition of the class they examine.
TEST(ForwardingHeaders, DeclareWhatTheirNewPathsDeclare) {
    // sys
    static_assert(std::is_class_v<vorn::TmpBuffer<8>>);
    static_assert(std::is_class_v<vorn::atomic<int>>);
    static_assert(std::is_class_v<vorn::Lock> && std::is_class_v<vorn::ConditionLock>);
    // decltype names the function without calling it or needing its definition at link time. It
    // also needs the name to stand for a single function: adding an overload would make this line
    // ambiguous and break the build.
    static_assert(std::is_function_v<decltype(vorn::sys_tcp_connect_socks)>);
    // text
    static_assert(std::is_class_v<vorn::args_dump>);
    static_assert(std::is_class_v<vorn::DynBuffer>);
    // Two arguments must be enough to name HashMap, so a further template parameter would need a
    // default.
    static_assert(std::is_class_v<vorn::HashMap<int, int>> && std::is_class_v<vorn::hash_ci>);
    static_assert(std::is_class_v<vorn::hex_dump>);
    static_assert(std::is_class_v<vorn::print_time>);
    static_assert(std::is_function_v<decltype(vorn::unescape_container_string)>);
    static_assert(std::is_function_v<decltype(vorn::hex_to_binary_buffer_size)>);
    static_assert(std::is_function_v<decltype(vorn::subjcmp)>);
    static_assert(std::is_function_v<decltype(vorn::est_to_gmt)>);
    static_assert(std::is_function_v<decltype(vorn::url_needs_escape)>);
    static_assert(std::is_class_v<vorn::VarInt>);
    // No object is involved here, so writeString has to be nameable without one; turning it into a
    // non-static member function would stop this from compiling.
    static_assert(std::is_function_v<decltype(vorn::Detail::VornOStream::writeString)>);
    static_assert(std::is_class_v<vorn::ZlibStreamInflate>);
    // log
    static_assert(std::is_abstract_v<vorn::LogSink>);
    // Pins the number as well as the name, so renumbering the constant fails the build.
    static_assert(std::is_class_v<vorn::Logger> && vorn::VORN_LOG_PANIC == 5);
    static_assert(std::is_class_v<vorn::Mail>);
    // bus, proc
    static_assert(std::is_class_v<vorn::PostOffice>);
    static_assert(std::is_function_v<decltype(vorn::getenv_int)>);
    static_assert(std::is_function_v<decltype(vorn::get_system_type)>);
    // Written without vorn::, so the name has to be visible from the global namespace.
    static_assert(std::is_function_v<decltype(vorn_initialize)>);
    static_assert(std::is_class_v<vorn::CreateProcessOptions>);
    static_assert(std::is_class_v<vorn::StatsManager>);
    // first generation
    static_assert(std::is_class_v<vorn::Selector>);
    // The derived class must be complete here; a forward declaration of TcpClientConnection would
    // not compile.
    static_assert(std::is_base_of_v<vorn::TcpConnection, vorn::TcpClientConnection>);
    static_assert(std::is_class_v<vorn::InactivityMonitor>);
    static_assert(std::is_base_of_v<vorn::HttpHeader, vorn::HttpRequest>);
    static_assert(std::is_base_of_v<vorn::HttpHeader, vorn::HttpResponse>);
    static_assert(std::is_class_v<vorn::ResponseParser>);

    // One call through an old path reaches the moved definition.
    char out[4] = {};
    // Three bytes are 24 bits, which make four 6-bit groups and no padding: "abc" gives 24, 22, 9,
    // 35, or Y, W, J, j. The assertion ends the test on any other length, before the buffer is
    // compared.
    ASSERT_EQ(vorn::base64_encode(out, "abc", 3, false), 4u);
    // The four characters fill the array and leave no room for a terminator, so the length is
    // passed explicitly.
    EXPECT_EQ(std::string(out, 4), "YWJj");
}

// Walks the tree, picks out forwarders by their first line and compares their paths with the list
// in both directions. A new forwarder therefore needs its entry in the set, and also an include
// and a check above, which this test does not look for.
TEST(ForwardingHeaders, EveryForwarderInTheTreeIsListed) {
    // The source tree must still be present when the test runs; if the directory is missing, the
    // iterator throws and the test fails.
    const fs::path root = fs::path(QV_SOURCE_DIR) / "vorn" / "include" / "vorn";
    // A set, because directory iteration comes in no specified order.
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Skips only the directory entry itself; the iterator still descends into http/ and loop/.
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        std::string first;
        // An empty or unreadable file leaves the string empty, so it does not count as a
        // forwarder.
        std::getline(in, first);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The marker must open the file: after a blank line or an include guard it
        // would go unnoticed.
        if (first.rfind("// Moved to ", 0) == 0)
            found.insert(entry.path().lexically_relative(root).generic_string());
    }
    EXPECT_EQ(found, kForwarders);
}

}  // namespace
