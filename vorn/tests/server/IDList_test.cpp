// Ids of the acceptor's connection list (oldest freed id first, refusal once
// exhausted) and the connection creator's count with its empty callback.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/server/vorn_IDList.h"
#include "vorn/server/vorn_TcpConnectionCreator.h"

namespace {

// One step on a list of texts: insert (expecting an id) or erase an id.
struct IdListStep {
    char op;  // 'i' insert, 'e' erase
    unsigned id;
};

TEST(IDListIds, FreedIdsComeBackOldestFirst) {
    const std::vector<IdListStep> steps = {
        {'i', 1},
        {'i', 2},
        {'i', 3},
        {'e', 2},
        {'e', 1},
        {'e', 3},
        {'i', 2},
        {'i', 1},
        {'i', 3},
        {'i', 4},
        // 0 and unknown ids change nothing; an id erased twice is freed once.
        {'e', 0},
        {'e', 99},
        {'e', 4},
        {'e', 4},
        {'i', 4},
        {'i', 5},
    };
    vorn::IDList<std::string> list;
    std::size_t live = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const IdListStep& s = steps[i];
        if (s.op == 'i') {
            EXPECT_EQ(list.insert("v" + std::to_string(s.id)), s.id);
            ++live;
        } else {
            if (list.contains(s.id)) --live;
            list.erase(s.id);
            EXPECT_EQ(list.find(s.id), nullptr);
        }
        EXPECT_EQ(list.size(), live);
    }
    ASSERT_NE(list.find(3), nullptr);
    EXPECT_EQ(*list.find(3), "v3");
    // Insertion order, whatever the ids.
    EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()),
              (std::vector<std::string>{"v2", "v1", "v3", "v4", "v5"}));
}

TEST(IDListIds, ExhaustedIdsAreRefusedUntilOneIsFreed) {
    vorn::IDList<int> list(UINT_MAX);
    EXPECT_EQ(list.insert(7), UINT_MAX);
    EXPECT_EQ(list.insert(8), 0u);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_FALSE(list.contains(0));
    list.erase(UINT_MAX);
    EXPECT_EQ(list.insert(9), UINT_MAX);
    EXPECT_EQ(*list.find(UINT_MAX), 9);
}

struct CountedThing {
    explicit CountedThing(int* deleted) : m_deleted(deleted) {}
    ~CountedThing() { ++*m_deleted; }
    int* m_deleted;
};

class CountedThingCreator : public vorn::TcpConnectionCreator<CountedThing> {
public:
    CountedThingCreator(int* deleted, int* empties)
        : TcpConnectionCreator([empties](TcpConnectionCreator&) { ++*empties; }),
          m_deleted(deleted) {}

protected:
    CountedThing* make_connection() override { return new CountedThing(m_deleted); }

private:
    int* m_deleted;
};

TEST(ConnectionCreatorCount, EmptyCallbackWhenTheLastOneGoes) {
    int deleted = 0, empties = 0;
    CountedThingCreator creator(&deleted, &empties);
    CountedThing* a = creator.create();
    CountedThing* b = creator.create();
    EXPECT_EQ(creator.outstanding(), 2);
    creator.destroy(a);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(empties, 0);
    creator.destroy(b);
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(empties, 1);
    // Each time the count falls to 0 again.
    creator.destroy(creator.create());
    EXPECT_EQ(empties, 2);
}

TEST(ConnectionCreatorCount, DestroyBelowZeroIsLoggedWithoutCallback) {
    int deleted = 0, empties = 0;
    CountedThingCreator creator(&deleted, &empties);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    creator.destroy(nullptr);
    EXPECT_EQ(creator.outstanding(), -1);
    EXPECT_EQ(empties, 0);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Assertion Failed: m_num_outstanding_connections >= 0"});
    log.clear();
    // The next connection brings the count to 0, below 1: logged, made anyway.
    CountedThing* c = creator.create();
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Assertion Failed: m_num_outstanding_connections >= 1"});
    creator.destroy(c);
    EXPECT_EQ(deleted, 1);
}

}  // namespace
