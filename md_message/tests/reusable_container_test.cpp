// Pools and owning handles: last-in first-out reuse with the object as it was
// given back, handles that return their object to the pool they name (or to
// the process-wide pool), swap, pool lifetime through shared references,
// concurrent drawing and giving back, objects a thread keeps for itself going
// back to the process-wide pool when it ends, steady state without
// allocation, and a handle released by an exit handler after the
// process-wide pools are gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "MD/MD_ReusableContainer.h"
#include "qv_test_util.h"

// Counts operator new calls while g_container_counting is on, to prove that the steady
// state allocates nothing.
namespace {
std::atomic<bool> g_container_counting{false};
std::atomic<long> g_container_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    if (g_container_counting.load(std::memory_order_relaxed)) g_container_allocations.fetch_add(1);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// gcc 12 is wrong: once inlined it pairs operator new with this free, not with its own malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using MD::MsgData;
using MD::Optimizer;
using MD::ReusableContainer;
using MD::ReusableContainerWrapper;
using DataPool = ReusableContainer<MsgData>;
using IndexPool = ReusableContainer<Optimizer>;

// An empty dictionary: no field map file anywhere on the search path.
class PoolTest : public ::testing::Test {
protected:
    PoolTest() : m_env("CONFIG_PATH", m_dir.str()) {}

    qv_test::TempDir m_dir;
    qv_test::ScopedEnv m_env;
};

TEST_F(PoolTest, LastGivenBackIsDrawnFirst) {
    DataPool pool(1);
    MsgData* a = pool.get();
    MsgData* b = pool.get();
    ASSERT_NE(a, b);
    pool.giveBack(a);
    pool.giveBack(b);
    EXPECT_EQ(b, pool.get());
    EXPECT_EQ(a, pool.get());
    MsgData* fresh = pool.get();  // the list is empty: a new buffer
    EXPECT_NE(a, fresh);
    EXPECT_NE(b, fresh);
    EXPECT_EQ(0u, fresh->capacity());
    // No upper limit: all three stay pooled until the pool goes.
    pool.giveBack(a);
    pool.giveBack(b);
    pool.giveBack(fresh);
}

TEST_F(PoolTest, RebuiltHandleGetsTheSameBufferWithItsOldCapacity) {
    auto pool = std::make_shared<DataPool>(1);
    MsgData* first = nullptr;
    {
        ReusableContainerWrapper<MsgData> handle(true, pool);
        ASSERT_TRUE(handle->resize(1020));
        ASSERT_TRUE(handle->append("1234567", 7));
        ASSERT_EQ(2048u, handle->capacity());
        first = handle.get();
        EXPECT_EQ(pool.get(), &handle.rcInstance());
    }
    ReusableContainerWrapper<MsgData> again(true, pool);
    EXPECT_EQ(first, again.get());
    EXPECT_EQ(2048u, again->capacity());
    // It comes as it was given back; resetting it is the message's job.
    EXPECT_EQ(1027u, again->size());
    EXPECT_EQ(0, std::memcmp("1234567", again->data() + 1020, 7));
}

TEST_F(PoolTest, PooledIndexKeepsItsEntries) {
    m_dir.write("field_map.txt", "A 5 INT\n");
    auto pool = std::make_shared<IndexPool>(1);
    Optimizer* first = nullptr;
    {
        ReusableContainerWrapper<Optimizer> handle(true, pool);
        ASSERT_TRUE(handle->set(5, 9));
        first = handle.get();
    }
    ReusableContainerWrapper<Optimizer> again(true, pool);
    EXPECT_EQ(first, again.get());
    EXPECT_EQ(9u, again->get(5));
    EXPECT_EQ(1u, again->get_field_count());
}

TEST_F(PoolTest, NullPoolReferenceMeansTheProcessWidePool) {
    DataPool* shared = DataPool::processWide();
    ASSERT_NE(nullptr, shared);
    EXPECT_EQ(shared, DataPool::processWide());
    ASSERT_NE(nullptr, IndexPool::processWide());

    MsgData* data = nullptr;
    Optimizer* index = nullptr;
    {
        ReusableContainerWrapper<MsgData> d(true);
        ReusableContainerWrapper<Optimizer> i(
            true, MD::MessageAllocator::DEFAULT_ALLOCATOR.offsets_container);
        EXPECT_EQ(shared, &d.rcInstance());
        EXPECT_EQ(IndexPool::processWide(), &i.rcInstance());
        data = d.get();
        index = i.get();
    }
    MsgData* again = shared->get();
    Optimizer* index_again = IndexPool::processWide()->get();
    EXPECT_EQ(data, again);
    EXPECT_EQ(index, index_again);
    shared->giveBack(again);
    IndexPool::processWide()->giveBack(index_again);
}

TEST_F(PoolTest, HandleWithoutObject) {
    auto pool = std::make_shared<DataPool>(1);
    {
        ReusableContainerWrapper<MsgData> empty(false, pool);
        EXPECT_TRUE(!empty);
        EXPECT_EQ(nullptr, empty.get());
    }
    MsgData* drawn = pool->get();  // nothing was given back
    ReusableContainerWrapper<MsgData> full(true, pool);
    EXPECT_FALSE(!full);
    EXPECT_NE(drawn, full.get());
    pool->giveBack(drawn);
}

TEST_F(PoolTest, SwapExchangesObjectsAndPools) {
    auto pool1 = std::make_shared<DataPool>(1);
    auto pool2 = std::make_shared<DataPool>(1);
    MsgData* obj1 = nullptr;
    MsgData* obj2 = nullptr;
    {
        ReusableContainerWrapper<MsgData> h1(true, pool1);
        ReusableContainerWrapper<MsgData> h2(true, pool2);
        obj1 = h1.get();
        obj2 = h2.get();
        h1.swap(h2);
        EXPECT_EQ(obj2, h1.get());
        EXPECT_EQ(pool2.get(), &h1.rcInstance());
        EXPECT_EQ(obj1, h2.get());
        EXPECT_EQ(pool1.get(), &h2.rcInstance());
    }
    // Each object went back to the pool it came from.
    ReusableContainerWrapper<MsgData> again1(true, pool1);
    ReusableContainerWrapper<MsgData> again2(true, pool2);
    EXPECT_EQ(obj1, again1.get());
    EXPECT_EQ(obj2, again2.get());
}

TEST_F(PoolTest, PoolLivesAsLongAsAnAllocatorOrHandleRefersToIt) {
    EXPECT_EQ(nullptr, MD::MessageAllocator::DEFAULT_ALLOCATOR.data_container);
    EXPECT_EQ(nullptr, MD::MessageAllocator::DEFAULT_ALLOCATOR.offsets_container);

    auto allocator = std::make_unique<MD::MessageAllocator>(std::make_shared<DataPool>(1),
                                                            std::make_shared<IndexPool>(1));
    std::weak_ptr<DataPool> data_pool = allocator->data_container;
    std::weak_ptr<IndexPool> index_pool = allocator->offsets_container;
    auto data =
        std::make_unique<ReusableContainerWrapper<MsgData>>(true, allocator->data_container);
    auto index =
        std::make_unique<ReusableContainerWrapper<Optimizer>>(true, allocator->offsets_container);
    ASSERT_TRUE((*data)->resize(5000));  // storage the pool's destruction must free

    allocator.reset();
    EXPECT_FALSE(data_pool.expired());
    EXPECT_FALSE(index_pool.expired());
    // The last handle gives its object back, then destroys the pool with it.
    data.reset();
    index.reset();
    EXPECT_TRUE(data_pool.expired());
    EXPECT_TRUE(index_pool.expired());
}

TEST_F(PoolTest, ConcurrentGiveBackAndDrawLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    auto pool = std::make_shared<DataPool>(1);

    // Built here, destroyed in other threads.
    std::vector<std::vector<std::unique_ptr<ReusableContainerWrapper<MsgData>>>> batches(kThreads);
    std::set<MsgData*> built;
    for (auto& batch : batches) {
        for (int i = 0; i < kPerThread; ++i) {
            batch.push_back(std::make_unique<ReusableContainerWrapper<MsgData>>(true, pool));
            built.insert(batch.back()->get());
        }
    }
    std::vector<std::thread> threads;
    for (auto& batch : batches) threads.emplace_back([&batch] { batch.clear(); });
    for (auto& t : threads) t.join();
    threads.clear();

    std::vector<std::vector<MsgData*>> drawn(kThreads);
    for (auto& mine : drawn) {
        threads.emplace_back([&mine, &pool] {
            for (int i = 0; i < kPerThread; ++i) mine.push_back(pool->get());
        });
    }
    for (auto& t : threads) t.join();

    std::set<MsgData*> again;
    for (auto& mine : drawn) again.insert(mine.begin(), mine.end());
    EXPECT_EQ(built, again);  // every object once, none new
    for (auto& mine : drawn)
        for (MsgData* obj : mine) pool->giveBack(obj);
}

TEST_F(PoolTest, ObjectsKeptByAnEndedThreadReturnToTheProcessWidePool) {
    // More handles than a thread keeps for itself, released on a thread that
    // then ends: every object is drawn again, on other threads, none new.
    constexpr int kHandles = 20;
    std::set<MsgData*> released;
    std::thread([&released] {
        std::vector<std::unique_ptr<ReusableContainerWrapper<MsgData>>> handles;
        for (int i = 0; i < kHandles; ++i) {
            handles.push_back(std::make_unique<ReusableContainerWrapper<MsgData>>(true));
            released.insert(handles.back()->get());
        }
    }).join();

    std::set<MsgData*> drawn;
    std::thread([&drawn] {
        for (int i = 0; i < kHandles; ++i) drawn.insert(DataPool::processWide()->get());
    }).join();
    EXPECT_EQ(released, drawn);
    for (MsgData* obj : drawn) DataPool::processWide()->giveBack(obj);
}

TEST_F(PoolTest, SteadyStateDrawAndGiveBackAllocateNothing) {
    MD::MessageAllocator allocator(std::make_shared<DataPool>(1), std::make_shared<IndexPool>(1));
    auto cycle = [&allocator] {
        ReusableContainerWrapper<MsgData> data(true);
        ReusableContainerWrapper<Optimizer> index(true);
        ReusableContainerWrapper<MsgData> own_data(true, allocator.data_container);
        ReusableContainerWrapper<Optimizer> own_index(true, allocator.offsets_container);
        data->resize(1);
        own_data->resize(1);
    };
    cycle();  // first use creates the objects, the pools and the dictionary

    g_container_allocations = 0;
    g_container_counting = true;
    for (int i = 0; i < 1000; ++i) cycle();
    g_container_counting = false;
    EXPECT_EQ(0, g_container_allocations.load());
}

// A handle that an exit handler releases after the process-wide pools were
// destroyed: its object is freed, the dead pool is not touched.
ReusableContainerWrapper<MsgData>* g_late_data = nullptr;
ReusableContainerWrapper<Optimizer>* g_late_index = nullptr;

void release_after_teardown() {
    const bool torn_down =
        DataPool::processWide() == nullptr && IndexPool::processWide() == nullptr;
    delete g_late_data;
    delete g_late_index;
    {
        ReusableContainerWrapper<MsgData> late(true);  // drawn without a pool
        late->resize(10);
    }
    if (torn_down) std::fputs("released after teardown\n", stderr);
}

TEST(ProcessWidePoolDeathTest, HandleReleasedAfterExitTeardown) {
    // A fresh process, so that the exit handler is registered before the
    // pools are created and therefore runs after they are destroyed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qv_test::ScopedEnv env("CONFIG_PATH", std::string("/nonexistent-qv-config"));
    EXPECT_EXIT(
        {
            std::atexit(release_after_teardown);
            g_late_data = new ReusableContainerWrapper<MsgData>(true);
            g_late_index = new ReusableContainerWrapper<Optimizer>(true);
            (*g_late_data)->resize(3000);
            {
                // Something pooled too, which the pools' destruction frees.
                ReusableContainerWrapper<MsgData> pooled(true);
                ReusableContainerWrapper<Optimizer> pooled_index(true);
                pooled->resize(100);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "released after teardown");
}

}  // namespace
