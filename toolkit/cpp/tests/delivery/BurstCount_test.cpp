// BurstCount: a burst of losses is reported once, with its count and its
// first example, when a quiet second follows it or when it has lasted ten
// seconds; counting then starts again.
#include "private/delivery/BurstCount.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Tervane::Quillora::BurstCount;

namespace {

typedef BurstCount::Clock Clock;
typedef std::chrono::milliseconds ms;

// What burst_over gives at one time: nothing, or a count and an example.
struct Report {
    bool over;
    size_t count;
    std::string example;
    bool operator==(const Report& o) const {
        return over == o.over && count == o.count && example == o.example;
    }
};
std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << (r.over ? "over " : "going ") << r.count << " " << r.example;
}

Report ask(BurstCount& b, Clock::time_point at) {
    Report r{false, 0, ""};
    r.over = b.burst_over(at, r.count, r.example);
    return r;
}

}  // namespace

TEST(BurstCount, OneReportPerBurstWithItsCountAndFirstExample) {
    const Clock::time_point t0 = Clock::now();
    BurstCount b;
    EXPECT_EQ(ask(b, t0), (Report{false, 0, ""}));  // nothing lost: nothing to say

    b.add("A1", t0);
    b.add("A2", t0 + ms(400));
    b.add("A3", t0 + ms(900));
    EXPECT_EQ(ask(b, t0 + ms(900)), (Report{false, 0, ""}));
    EXPECT_EQ(ask(b, t0 + ms(1899)), (Report{false, 0, ""}));  // less than a quiet second
    EXPECT_EQ(ask(b, t0 + ms(1900)), (Report{true, 3, "A1"}));
    EXPECT_EQ(ask(b, t0 + ms(5000)), (Report{false, 0, ""}));  // reported once only

    // The next burst counts from 0 with its own example.
    b.add("B1", t0 + ms(6000));
    EXPECT_EQ(ask(b, t0 + ms(7000)), (Report{true, 1, "B1"}));
}

TEST(BurstCount, SteadyLossIsReportedEveryTenSeconds) {
    const Clock::time_point t0 = Clock::now();
    BurstCount b;
    std::vector<Report> reports;
    // One loss every 100 ms for 25 s, the owner asking after each.
    for (int i = 0; i < 250; ++i) {
        const Clock::time_point at = t0 + ms(100 * i);
        b.add("T" + std::to_string(i), at);
        const Report r = ask(b, at);
        if (r.over) reports.push_back(r);
    }
    ASSERT_EQ(reports.size(), 2u);
    // Each spans ten seconds, both ends included.
    EXPECT_EQ(reports[0], (Report{true, 101, "T0"}));
    EXPECT_EQ(reports[1], (Report{true, 101, "T101"}));
    size_t count = 0;
    std::string example;
    EXPECT_TRUE(b.finish(count, example));  // the rest, when the owner stops
    EXPECT_EQ(count, 48u);
    EXPECT_EQ(example, "T202");
    EXPECT_FALSE(b.finish(count, example));
}
