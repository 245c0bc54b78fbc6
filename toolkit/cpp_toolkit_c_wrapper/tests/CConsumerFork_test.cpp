// A consumer handle in a forked child: every call on the parent's handle
// returns at once without touching its locks, its consumer or the data
// queues' descriptors (which the parent reads): a synchronous operation puts
// ZQ_E_SHUTDOWN "Consumer made in another process" into its error, any
// other call returns false, a query through the consumer writes its "not"
// value; ZQConsumer_delete returns and frees nothing (the leak checker finds
// the handle reachable). The child reports by its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quillora/quillora.h"
#include "qv_wait_child.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define QV_LEAK_CHECK 1
#endif

namespace {

void fork_ignore_event(const Event*, void*) {}
void fork_ignore_message(const char*, MD_Message*, void*) {}

bool refused_in_fork(const ErrorHandle* e) {
    Error_ErrorCode code = ZQ_NO_ERROR;
    const char* text = nullptr;
    return Error_get_error_code(e, &code) && code == ZQ_E_SHUTDOWN &&
           Error_get_description(e, &text) &&
           std::strcmp(text, "Consumer made in another process") == 0;
}

TEST(CConsumerFork, EveryCallOnTheParentsHandleIsRefusedAtOnceAndItsDeletionFreesNothing) {
    ZQConsumerHandle* h = ZQConsumer_new_no_collector(0, 2);
    ASSERT_NE(h, nullptr);
    // A synchronous call queued for the missing command thread would wait
    // for ever.
    ASSERT_TRUE(ZQConsumer_set_timeout_sec(h, 0));
    // The consumer's threads idle at the fork: a lock of the sanitizers'
    // allocator that one of them held would stay held in the child, where
    // the leak check takes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const qv_test::ChildEnd end = qv_test::run_child(
        [h] {
            ErrorHandle* e = Error_new();
            uint64_t ids[4] = {};
            uint64_t count = 9;
            ToolkitMessageHandle** messages = nullptr;
            ZQConsumer_DataSource source = MARKET;
            int fd = -1;
            bool result = true;
            const std::vector<std::function<bool()>> checks = {
                [&] { return !ZQConsumer_poll_data_queues(h, 0, ids, &count) && count == 0; },
                [&] { return !ZQConsumer_swap_data_queue(h, 0, &messages, &count); },
                [&] { return !ZQConsumer_get_source_for_queue(h, 0, &source); },
                [&] { return !ZQConsumer_event_cb(h, &fork_ignore_event, nullptr); },
                [&] { return !ZQConsumer_register_initial_callback(h, &fork_ignore_message); },
                [&] { return !ZQConsumer_set_timeout_sec(h, 5); },
                [&] { return !ZQConsumer_connect_async(h); },
                [&] { return ZQConsumer_connected(h, &result) && !result; },
                [&] {
                    return ZQConsumer_register_callback(h, "A", &fork_ignore_message, nullptr, &fd,
                                                        e) &&
                           refused_in_fork(e) && fd == -1;
                },
                [&] { return ZQConsumer_dispatch(h, 0, e) && refused_in_fork(e); },
                [&] { return ZQConsumer_connect(h, e) && refused_in_fork(e); },
            };
            for (size_t i = 0; i < checks.size(); ++i)
                if (!checks[i]()) return 10 + static_cast<int>(i);
            Error_delete(e);
            ZQConsumer_delete(h);
#if defined(QV_LEAK_CHECK)
            // Also reports what only the parent's consumer threads held.
            __lsan_do_recoverable_leak_check();
#endif
            return 0;
        },
        30000);
    EXPECT_TRUE(end.ended) << "a call waited for a thread the child does not have";
    EXPECT_EQ(end.code(), 0) << end.err;
    // The handle and the consumer: made by ZQConsumer_new_no_collector.
    EXPECT_EQ(end.err.find("ZQConsumer_new_no_collector"), std::string::npos) << end.err;
    // The parent's handle is untouched.
    bool connected = true;
    EXPECT_TRUE(ZQConsumer_connected(h, &connected));
    EXPECT_FALSE(connected);
    ZQConsumer_delete(h);
}

}  // namespace
