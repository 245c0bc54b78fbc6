// init() as a C++ application calls it through the installed headers alone
// (quillora/quillora.h, ZQConsumer.h): it attaches a consumer it was given
// to a handle, which then owns and drives it, with or without the
// consumer's collector; a null argument gives false.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ZQConsumer.h"
#include "quillora/quillora.h"

namespace {

using Tervane::Quillora::ZQConsumer;

std::string init_description(const ErrorHandle* e) {
    const char* text = nullptr;
    return Error_get_description(e, &text) ? std::string(text) : std::string("<none>");
}

bool init_no_error(const ErrorHandle* e) {
    bool none = false;
    return Error_NoError(e, &none) && none;
}

void init_ignore_message(const char*, MD_Message*, void*) {}

}  // namespace

TEST(CConsumerInit, NullArgumentsGiveFalse) {
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(ZQConsumer_set_timeout_sec(h, 9));
    auto consumer = std::make_unique<ZQConsumer>(0, 1);
    EXPECT_FALSE(init(nullptr, consumer.get(), false));  // not taken: still ours
    EXPECT_FALSE(init(h, nullptr, false));
    // The handle keeps the consumer it had, with its setting.
    unsigned int seconds = 0;
    ASSERT_TRUE(ZQConsumer_get_timeout_sec(h, &seconds));
    EXPECT_EQ(seconds, 9u);
    ZQConsumer_delete(h);
}

TEST(CConsumerInit, HandleOwnsAndDrivesTheConsumerItIsGiven) {
    ZQConsumerHandle* h = ZQConsumer_new(0, 1);
    ASSERT_NE(h, nullptr);
    ErrorHandle* e = Error_new();

    // Three workers, no collector: the handle's queues are the new
    // consumer's, and data is read only by polling them.
    ZQConsumer* consumer = new ZQConsumer(0, 3);
    ASSERT_TRUE(init(h, consumer, true));
    ASSERT_TRUE(ZQConsumer_set_timeout_sec(h, 7));
    EXPECT_EQ(consumer->timeout_sec(), 7u);
    ZQConsumer_DataSource source = DATASOURCE_COUNT;
    for (uint64_t q = 0; q < 3; ++q) {
        ASSERT_TRUE(ZQConsumer_get_source_for_queue(h, q, &source)) << q;
        EXPECT_EQ(source, MARKET) << q;
    }
    ASSERT_TRUE(ZQConsumer_get_source_for_queue(h, 3, &source));
    EXPECT_EQ(source, RECOVERY);
    EXPECT_FALSE(ZQConsumer_get_source_for_queue(h, 4, &source));
    uint64_t ids[4] = {9, 9, 9, 9};
    uint64_t count = 5;
    ASSERT_TRUE(ZQConsumer_poll_data_queues(h, 0, ids, &count));
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(ZQConsumer_dispatch(h, 100, e));
    EXPECT_EQ(init_description(e), "No collector");

    // A second init replaces (and destroys) that consumer; this one keeps
    // its collector, so callbacks register and dispatch runs.
    ASSERT_TRUE(init(h, new ZQConsumer(0, 1), false));
    EXPECT_FALSE(ZQConsumer_get_source_for_queue(h, 2, &source));
    int fd = -1;
    ASSERT_TRUE(ZQConsumer_register_callback(h, "1|", init_ignore_message, nullptr, &fd, e));
    EXPECT_TRUE(init_no_error(e)) << init_description(e);
    EXPECT_GE(fd, 0);
    ASSERT_TRUE(ZQConsumer_dispatch(h, 0, e));
    EXPECT_TRUE(init_no_error(e)) << init_description(e);

    Error_delete(e);
    ZQConsumer_delete(h);
}
