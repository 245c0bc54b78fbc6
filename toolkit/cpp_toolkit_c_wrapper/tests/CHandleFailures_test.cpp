// No C++ exception leaves the C interface: with allocation made to fail,
// each entry point that allocates returns its failure value and leaves its
// handles as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "../../cpp/tests/consumer_test_util.h"
#include "private/CValueHandles.h"
#include "quillora/quillora.h"

namespace {
std::atomic<bool> g_fail_allocation{false};

// Runs `call` with every operator new of the process failing.
template <class Call>
auto failing(Call call) {
    g_fail_allocation = true;
    auto result = call();
    g_fail_allocation = false;
    return result;
}
}  // namespace

// A matched pair kept out of line: gcc at -O2 otherwise sees the malloc() or
// free() inside and warns of a mismatched new and delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (g_fail_allocation.load()) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST(CHandleFailures, AllocationFailureGivesFailureValue) {
    EXPECT_EQ(failing([] { return Error_new(); }), nullptr);
    EXPECT_EQ(
        failing([] { return Error_new_args(ZQ_E_INVAL, "a description past the short form"); }),
        nullptr);
    EXPECT_EQ(failing([] { return Event_new(); }), nullptr);
    EXPECT_EQ(failing([] { return LogMessage_new(); }), nullptr);

    ErrorHandle* source = Error_new_args(ZQ_E_INVAL, "kept");
    ErrorHandle* target = Error_new();
    EventHandle* event = Event_new();
    EventHandle* event_target = Event_new();
    ErrorHandle* out = nullptr;
    const char* value = "unset";
    EXPECT_FALSE(failing([&] { return Event_get_error(event, &out); }));
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(failing(
        [&] { return Event_get_value(event, "A KEY LONGER THAN THE SHORT FORM", &value); }));
    EXPECT_STREQ(value, "unset");
    EXPECT_FALSE(failing([&] { return Event_copy(event_target, event); }));
    EXPECT_FALSE(failing([&] { return Error_copy(target, source); }));
    bool no_error = false;
    EXPECT_TRUE(Error_NoError(target, &no_error) && no_error);

    consumer_test::TopicDictionary dict;
    ToolkitMessageHandle* h = new ToolkitMessageHandle{consumer_test::make_message("1|A|B|C", 9)};
    MD_Message* data = nullptr;
    EXPECT_FALSE(failing([&] { return ToolkitMessage_get_data(h, &data); }));
    EXPECT_EQ(data, nullptr);
    ASSERT_TRUE(ToolkitMessage_get_data(h, &data));
    int volume = 0;
    EXPECT_TRUE(MD_Message_get_int(data, consumer_test::F_VOLUME, &volume));
    EXPECT_EQ(volume, 9);
    MD_Message_delete(data);
    ToolkitMessage_delete(h);

    Error_delete(source);
    Error_delete(target);
    Event_delete(event);
    Event_delete(event_target);
}

TEST(CHandleFailures, ConsumerEntryPointsReturnTheirFailureValue) {
    EXPECT_EQ(failing([] { return ZQConsumer_new(0, 1); }), nullptr);
    EXPECT_EQ(failing([] { return ZQConsumer_new_no_collector(0, 1); }), nullptr);
    ErrorHandle* e = Error_new();
    EXPECT_FALSE(failing([&] {
        return ZQConsumer_log_open("/no-such-folder/a-log-name-past-the-short-form", true, e);
    }));
    bool no_error = false;
    EXPECT_TRUE(Error_NoError(e, &no_error) && no_error);
    Error_delete(e);
}
