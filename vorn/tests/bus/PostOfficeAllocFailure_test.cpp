// The control bus under allocation failures: a MailBox subscription that
// cannot be allocated. Allocations of the calling thread are made to fail
// through a global operator new of this file (its own executable).
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <optional>
#include <string>

#include "qv_alloc_failure.h"
#include "qv_bus_test_util.h"
#include "vorn/bus/vorn_PostOffice.h"

void* operator new(std::size_t size) { return qv_test::failing_new(size); }
QV_FAILING_NEW_COMPANIONS

namespace {

using vorn::PostOffice;

struct MailHandler {
    void on(const std::string&, const std::string&, const std::string&) {}
};

void ignore_mail(unsigned int, const std::string&, const std::string&, const std::string&, void*) {}

// A MailBox subscription failing at each of its allocations, the bus's room
// for one more id among them (eight subscriptions fill the first): the
// failure reaches the caller, the box holds no subscription, and the box,
// destroyed, frees its callback object once. The callback object holds a
// shared pointer to the handler, whose count shows the object gone.
TEST(PostOfficeAllocFailure, FailedMailBoxSubscriptionLeavesNothing) {
    PostOffice::listen_port = qv_test::free_udp_port();
    PostOffice::listen_mcast_ip = static_cast<int>(qv_test::kBusGroup);
    for (unsigned int i = 0; i < 8; ++i) {
        unsigned int id = PostOffice::INVALID_SUBSCRIPTION_ID;
        ASSERT_EQ(PostOffice::subscribe("OTHER." + std::to_string(i), "", ignore_mail, nullptr, &id,
                                        true, false),
                  0);
        ASSERT_EQ(id, i);
    }
    const auto handler = std::make_shared<MailHandler>();
    std::optional<PostOffice::MailBox> box(std::in_place);
    int rc = -1;
    const int failures = qv_test::sweep_allocation_failures(
        [&] { rc = box->subscribe("MB.*", "", handler, &MailHandler::on, true, false); },
        [&](long n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            EXPECT_EQ(box->sub_id, PostOffice::INVALID_SUBSCRIPTION_ID);
            box.reset();
            EXPECT_EQ(handler.use_count(), 1) << "the callback object is left";
            box.emplace();
        });
    EXPECT_GT(failures, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(box->sub_id, 8u) << "a failed subscription kept an id";
    box.reset();
    EXPECT_EQ(handler.use_count(), 1);
}

}  // namespace
