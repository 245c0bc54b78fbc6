// The record cache: bucket sizing, insertion on request only, to_message of
// present and absent keys, erase, rename (never onto a present key), the
// printed form in bucket and chain order, the statistics text and memory
// counters that return to zero, schema references given back on destruction,
// and bound handles that keep the cache's lock across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv_log_capture.h"
#include "qv_stats_reports.h"
#include "vorn/proc/vorn_StatsManager.h"
#include "vorn/rt/vorn_RT_FidCache.h"
#include "vorn/rt/vorn_RT_Message.h"
#include "vorn/rt/vorn_RT_Record.h"
#include "vorn/rt/vorn_RT_RecordInternal.h"
#include "vorn/rt/vorn_RT_Schema.h"

namespace {

using vorn::RT_FidCache;
using vorn::RT_Message;
using vorn::RT_Record;
using vorn::RT_RecordInternal;

typedef std::vector<std::pair<int, std::string>> FidCacheFields;

RT_Message fid_cache_msg(const std::string& key, const FidCacheFields& fields) {
    RT_Message m;
    m.set_key(key.data(), static_cast<int>(key.size()));
    for (const auto& f : fields)
        EXPECT_EQ(m.append(f.first, f.second.data(), static_cast<int>(f.second.size())),
                  vorn::RT_NO_ERROR);
    return m;
}

// The value of `fid` in the cache's record of `key`, "<absent>" without a
// record, "<no field>" without the field.
std::string fid_cache_value(const RT_FidCache& cache, const std::string& key, int fid) {
    std::unique_ptr<const RT_Record> rec = cache.find(key);
    if (!rec) return "<absent>";
    int n = 0;
    const char* v = rec->get(fid, &n);
    return v ? std::string(v, static_cast<size_t>(n)) : "<no field>";
}

std::string fid_cache_print(const RT_FidCache& cache) {
    std::ostringstream os;
    os << cache;
    return os.str();
}

// The statistics section the cache prints, from the counters it prints.
std::string fid_cache_stats_text(const std::string& items_and_memory) {
    std::ostringstream os;
    os << items_and_memory << "\n"
       << "SchemaExps = " << RT_RecordInternal::num_schema_expansions
       << " FieldExps = " << RT_RecordInternal::num_field_expansions
       << " CapacityExps = " << RT_RecordInternal::num_capacity_expansions
       << "\nField_expansion(bytes) = " << RT_RecordInternal::size_field_expansions
       << " CapacityExpansions(bytes) = " << RT_RecordInternal::size_capacity_expansions
       << " CopyConstructs = " << RT_RecordInternal::num_copy_constructions << "\n";
    vorn::SchemaDB::print_stats(os);
    return os.str();
}

TEST(vorn_RT_FidCacheSizing, BucketsAreThePowerOfTwoAboveTheCapacity) {
    const std::pair<unsigned, unsigned> cases[] = {{0, 2}, {1, 2},       {2, 4},
                                                   {3, 4}, {1000, 1024}, {1024, 2048}};
    for (const auto& c : cases) {
        qv_test::LogCapture capture(vorn::VORN_LOG_INFO);
        const std::string name = "sized" + std::to_string(c.first);
        RT_FidCache cache(name.c_str(), c.first);
        EXPECT_EQ(cache.capacity(), c.first);
        EXPECT_EQ(cache.size(), 0u);
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"Cache: " + name + " created(" +
                                                            std::to_string(c.first) + "," +
                                                            std::to_string(c.second) + ")"});
    }
}

TEST(vorn_RT_FidCacheOps, ApplyInsertsOnlyWhenAskedAndNeverEvicts) {
    RT_FidCache cache("ops", 1);
    EXPECT_EQ(cache.apply(fid_cache_msg("K0", {{10, "a"}}), false, false), vorn::RT_E_NOT_FOUND);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(fid_cache_value(cache, "K0", 10), "<absent>");

    for (int i = 0; i < 5; ++i) {
        const std::string key = "K" + std::to_string(i);
        EXPECT_EQ(cache.apply(fid_cache_msg(key, {{10, key + "v"}, {20, ""}}), true, false),
                  vorn::RT_NO_ERROR);
    }
    EXPECT_EQ(cache.size(), 5u);
    EXPECT_EQ(cache.capacity(), 1u);
    for (int i = 0; i < 5; ++i) {
        const std::string key = "K" + std::to_string(i);
        EXPECT_EQ(fid_cache_value(cache, key, 10), key + "v");
    }
    // A new record counts one update; each applied update one more.
    EXPECT_NE(fid_cache_print(cache).find("R: key(2): K3 upds: 1 "), std::string::npos);

    // An update for a present key: values replaced, an unknown fid dropped
    // without expansion and added with it.
    EXPECT_EQ(cache.apply(fid_cache_msg("K3", {{10, "longer value"}, {30, "x"}}), true, false),
              vorn::RT_NO_ERROR);
    EXPECT_EQ(fid_cache_value(cache, "K3", 10), "longer value");
    EXPECT_EQ(fid_cache_value(cache, "K3", 30), "<no field>");
    EXPECT_EQ(cache.apply(fid_cache_msg("K3", {{30, "y"}}), false, true), vorn::RT_NO_ERROR);
    EXPECT_EQ(fid_cache_value(cache, "K3", 30), "y");
    EXPECT_EQ(fid_cache_value(cache, "K3", 10), "longer value");
    EXPECT_EQ(cache.size(), 5u);
    EXPECT_NE(fid_cache_print(cache).find("R: key(2): K3 upds: 3 "), std::string::npos);
}

TEST(vorn_RT_FidCacheOps, ToMessageOfPresentAndAbsentKeys) {
    RT_FidCache cache("tomsg", 8);
    RT_Message in = fid_cache_msg("IBM", {{30, "c"}, {10, "a"}, {20, ""}});
    in.set_permissions("perm");
    in.set_stale(true, "late");
    ASSERT_EQ(cache.apply(in, true, false), vorn::RT_NO_ERROR);

    RT_Message out = fid_cache_msg("junk", {{99, "old"}});
    cache.to_message("IBM", 3, &out);
    EXPECT_EQ(std::string(out.get_key()), "IBM");
    EXPECT_EQ(out.get_flags(), RT_Message::MSG_COMPLETE | RT_Message::MSG_INITIAL |
                                   RT_Message::MSG_STALE | RT_Message::MSG_PERMISSIONS_SET);
    EXPECT_EQ(std::string(out.get_permissions()), "perm");
    EXPECT_EQ(std::string(out.get_stale_reason()), "late");
    ASSERT_EQ(out.count(), 3);  // the empty field too; the old content is gone
    const int fids[] = {10, 20, 30};
    const char* values[] = {"a", "", "c"};
    for (int i = 0; i < 3; ++i) {
        int fid = 0, n = -1;
        const char* v = out.get_by_idx(i, &fid, &n);
        EXPECT_EQ(fid, fids[i]);
        EXPECT_EQ(std::string(v, static_cast<size_t>(n)), values[i]);
    }

    cache.to_message(std::string("MSFT"), &out);
    EXPECT_EQ(std::string(out.get_key()), "MSFT");
    EXPECT_EQ(out.get_error(), vorn::RT_E_NOT_FOUND);
    EXPECT_EQ(std::string(out.get_error_description()), "Symbol not found");
    EXPECT_EQ(out.get_flags(), RT_Message::MSG_ERROR | RT_Message::MSG_CLOSED);
    EXPECT_EQ(out.count(), 0);
}

TEST(vorn_RT_FidCacheOps, EraseAndRename) {
    RT_FidCache cache("rename", 16);
    RT_Message a = fid_cache_msg("A", {{10, "a1"}, {20, "a2"}});
    a.set_permissions("pa");
    a.set_stale(true, "why");
    ASSERT_EQ(cache.apply(a, true, false), vorn::RT_NO_ERROR);
    RT_Message a2 = fid_cache_msg("A", {{10, "a1b"}});
    a2.set_stale(true, "why2");  // an update without it would clear the stale text
    ASSERT_EQ(cache.apply(a2, false, false), vorn::RT_NO_ERROR);
    ASSERT_EQ(cache.apply(fid_cache_msg("B", {{10, "b1"}}), true, false), vorn::RT_NO_ERROR);

    EXPECT_EQ(cache.rename("Z", "C"), vorn::RT_E_NOT_FOUND);
    // Onto a present key, itself included: refused, nothing moved.
    EXPECT_EQ(cache.rename("A", "B"), vorn::RT_E_EXISTS);
    EXPECT_EQ(cache.rename("A", "A"), vorn::RT_E_EXISTS);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(fid_cache_value(cache, "A", 10), "a1b");
    EXPECT_EQ(fid_cache_value(cache, "B", 10), "b1");

    EXPECT_EQ(cache.rename("A", 1, "CC", 2), vorn::RT_NO_ERROR);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(fid_cache_value(cache, "A", 10), "<absent>");
    EXPECT_EQ(fid_cache_value(cache, "CC", 10), "a1b");
    EXPECT_EQ(fid_cache_value(cache, "CC", 20), "a2");
    {
        const RT_FidCache& reader = cache;  // the read-only form counts no update
        std::unique_ptr<const RT_Record> moved = reader.find("CC");
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->get_permissions().to_string(), "pa");
        EXPECT_EQ(moved->get_stale_reason().to_string(), "why2");
    }
    EXPECT_NE(fid_cache_print(cache).find("R: key(2): CC upds: 1 "), std::string::npos)
        << fid_cache_print(cache);

    EXPECT_EQ(cache.erase("CC"), vorn::RT_NO_ERROR);
    EXPECT_EQ(cache.erase("CC", 2), vorn::RT_E_NOT_FOUND);
    EXPECT_EQ(cache.size(), 1u);
}

// An image that would pass 65535 bytes is refused: nothing is linked, and a
// rename onto such a key moves nothing.
TEST(vorn_RT_FidCacheOps, RefusedImagesAreNeverLinked) {
    RT_FidCache cache("refused", 8);
    const std::string huge(65530, 'k');
    qv_test::LogCapture capture(vorn::VORN_LOG_WARN);
    EXPECT_EQ(cache.apply(fid_cache_msg(huge, {{1, std::string(100, 'v')}}), true, false),
              vorn::RT_E_LIMIT);
    EXPECT_EQ(cache.size(), 0u);
    ASSERT_EQ(cache.apply(fid_cache_msg("R", {{1, std::string(100, 'v')}}), true, false),
              vorn::RT_NO_ERROR);
    EXPECT_EQ(cache.rename("R", huge), vorn::RT_E_LIMIT);
    EXPECT_EQ(capture.lines().size(), 2u);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(fid_cache_value(cache, "R", 1), std::string(100, 'v'));
    EXPECT_EQ(fid_cache_value(cache, huge, 1), "<absent>");
    EXPECT_EQ(cache.erase("R"), vorn::RT_NO_ERROR);
    EXPECT_EQ(fid_cache_print(cache).substr(0, 22), "Items:0/8 Memory: 0/0\n");
}

// Buckets ascending, each chain newest first.
TEST(vorn_RT_FidCacheOps, PrintsBucketsInOrderAndChainsNewestFirst) {
    RT_FidCache cache("print", 3);  // 4 buckets
    std::vector<std::string> keys;
    for (int i = 0; i < 12; ++i) keys.push_back("P" + std::to_string(i));
    for (const std::string& k : keys)
        ASSERT_EQ(cache.apply(fid_cache_msg(k, {{5, k}}), true, false), vorn::RT_NO_ERROR);

    std::string expected;
    for (unsigned b = 0; b < 4; ++b)
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            if ((vorn::rt_oat_hash(it->data(), it->size()) & 3u) == b)
                expected += "H[" + std::to_string(b) + "] R: key(" + std::to_string(it->size()) +
                            "): " + *it + "\n";
    std::istringstream printed(fid_cache_print(cache));
    std::string line, got;
    while (std::getline(printed, line))
        if (line.compare(0, 2, "H[") == 0) got += line.substr(0, line.find(" upds:")) + "\n";
    EXPECT_EQ(got, expected);
}

// The counters follow every change, those made through a bound handle too,
// and come back to zero when the last record goes.
TEST(vorn_RT_FidCacheStats, TextAndMemoryCountersBackToZero) {
    RT_FidCache cache("stats", 10);
    RT_RecordInternal::num_copy_constructions = 7;
    RT_FidCache cleared("stats2", 10);  // a new cache clears the record counters
    EXPECT_EQ(RT_RecordInternal::num_copy_constructions, 0u);

    ASSERT_EQ(cache.apply(fid_cache_msg("S1", {{10, "a"}, {20, "b"}}), true, false),
              vorn::RT_NO_ERROR);
    ASSERT_EQ(cache.apply(fid_cache_msg("S2", {{10, "c"}}), true, false), vorn::RT_NO_ERROR);
    std::string text = fid_cache_print(cache);
    ASSERT_EQ(text.compare(0, 17, "Items:2/10 Memory"), 0) << text;

    // Growth through apply, expansion, a bound handle and a rename.
    ASSERT_EQ(cache.apply(fid_cache_msg("S1", {{10, std::string(200, 'x')}}), false, false),
              vorn::RT_NO_ERROR);
    ASSERT_EQ(cache.apply(fid_cache_msg("S2", {{40, std::string(100, 'y')}}), false, true),
              vorn::RT_NO_ERROR);
    {
        std::unique_ptr<RT_Record> h = cache.find("S2");
        ASSERT_TRUE(h);
        EXPECT_EQ(h->set(10, std::string(150, 'z').data(), 150), vorn::RT_NO_ERROR);
        EXPECT_TRUE(h->reset("S1", 2));
        EXPECT_EQ(h->set(20, std::string(90, 'w').data(), 90), vorn::RT_NO_ERROR);
    }
    ASSERT_EQ(cache.rename("S1", "S3"), vorn::RT_NO_ERROR);
    text = fid_cache_print(cache);
    const std::string head = text.substr(0, text.find('\n'));
    unsigned used = 0, allocated = 0;
    ASSERT_EQ(std::sscanf(head.c_str(), "Items:2/10 Memory: %u/%u", &used, &allocated), 2) << head;
    EXPECT_GT(used, 200u + 150u + 100u + 90u);
    EXPECT_LE(used, allocated);

    std::ostringstream module;
    module << cache;  // compare the statistics section alone
    EXPECT_EQ(module.str().substr(0, module.str().find("H[")), fid_cache_stats_text(head));

    EXPECT_EQ(cache.erase("S2"), vorn::RT_NO_ERROR);
    EXPECT_EQ(cache.erase("S3"), vorn::RT_NO_ERROR);
    EXPECT_EQ(fid_cache_print(cache), fid_cache_stats_text("Items:0/10 Memory: 0/0"));
}

// Three records of one field list hold three references to its schema;
// destroying the cache gives every one back.
TEST(vorn_RT_FidCacheStats, DestructionReleasesSchemaReferences) {
    auto schema_line = []() {
        std::ostringstream os;
        vorn::SchemaDB::print(os);
        const std::string all = os.str();
        const size_t at = all.find("[ 4711 4712  ]");
        if (at == std::string::npos) return std::string("<none>");
        const size_t start = all.rfind("ref:", at);
        return all.substr(start, at - start);
    };
    {
        RT_FidCache cache("schemas", 4);
        for (const char* k : {"X", "Y", "Z"})
            ASSERT_EQ(cache.apply(fid_cache_msg(k, {{4712, "b"}, {4711, "a"}}), true, false),
                      vorn::RT_NO_ERROR);
        EXPECT_EQ(schema_line(), "ref:3 ");
    }
    EXPECT_EQ(schema_line(), "ref:0 ");
}

TEST(vorn_RT_FidCacheThreads, BoundHandleHoldsTheLock) {
    RT_FidCache cache("locked", 8);
    ASSERT_EQ(cache.apply(fid_cache_msg("L", {{1, "v"}}), true, false), vorn::RT_NO_ERROR);
    std::atomic<bool> sized{false};
    std::unique_ptr<RT_Record> handle = cache.find("L");
    ASSERT_TRUE(handle);
    std::thread other([&] {
        EXPECT_EQ(cache.size(), 1u);
        sized = true;
    });
    for (int i = 0; i < 20; ++i) {  // about 20 ms during which size() must wait
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(sized.load());
    }
    EXPECT_EQ(handle->set(1, "w", 1), vorn::RT_NO_ERROR);
    handle.reset();
    other.join();
    EXPECT_TRUE(sized.load());
    EXPECT_EQ(fid_cache_value(cache, "L", 1), "w");
    // A failed reset releases the lock too.
    handle = cache.find("L");
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->reset("none", 4));
    EXPECT_EQ(cache.size(), 1u);
}

// A handle the caller keeps: each lookup binds it in place, a miss leaves it
// empty with the lock released, and a kept handle lets go of its lock before
// the next lookup of the same cache.
// A record matches only its own key, whatever the key's length: every byte
// counts, in the key's first bytes kept in the record's head and after them.
TEST(vorn_RT_FidCacheOps, KeysMatchByEveryByteAtEveryLength) {
    for (size_t n = 0; n <= 40; ++n) {
        std::string key;
        for (size_t i = 0; i < n; ++i) key += static_cast<char>('A' + i % 26);
        std::unique_ptr<RT_RecordInternal> rec(
            new RT_RecordInternal(fid_cache_msg(key, {{1, "v"}})));
        EXPECT_TRUE(rec->has_key(key.data(), n)) << n;
        EXPECT_FALSE(rec->has_key((key + "A").data(), n + 1)) << n;
        if (n > 0) {
            EXPECT_FALSE(rec->has_key(key.data(), n - 1)) << n;
        }
        for (size_t i = 0; i < n; ++i) {
            std::string other = key;
            other[i] = static_cast<char>(other[i] ^ 0x20);
            EXPECT_FALSE(rec->has_key(other.data(), n)) << n << " " << i;
        }
    }
}

TEST(vorn_RT_FidCacheOps, LookupIntoAKeptHandle) {
    RT_FidCache cache("kept", 8);
    ASSERT_EQ(cache.apply(fid_cache_msg("A", {{1, "a"}}), true, false), vorn::RT_NO_ERROR);
    ASSERT_EQ(cache.apply(fid_cache_msg("B", {{1, "b"}}), true, false), vorn::RT_NO_ERROR);
    const RT_FidCache& reader = cache;
    RT_Record kept;
    ASSERT_TRUE(reader.m_find("A", 1, kept));
    EXPECT_TRUE(kept.is_bound());
    EXPECT_EQ(kept.get(1).to_string(), "a");
    ASSERT_TRUE(reader.m_find("B", 1, kept));  // rebinding releases the lock first
    EXPECT_EQ(kept.get(1).to_string(), "b");
    EXPECT_FALSE(reader.m_find("none", 4, kept));
    EXPECT_FALSE(kept.is_bound());
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(cache.size(), 2u);  // the miss left the lock free

    // The modifiable form writes through the kept handle.
    ASSERT_TRUE(cache.m_find("A", 1, kept));
    EXPECT_EQ(kept.set(1, "z", 1), vorn::RT_NO_ERROR);
    kept.clear();
    EXPECT_EQ(fid_cache_value(cache, "A", 1), "z");

    // An image handle is dropped, not leaked, when it is bound.
    RT_Record image(fid_cache_msg("C", {{1, "c"}}));
    ASSERT_TRUE(image.is_image());
    ASSERT_TRUE(reader.m_find("B", 1, image));
    EXPECT_TRUE(image.is_bound());
    image.clear();
    EXPECT_FALSE(cache.m_find("A", -1, kept));
    EXPECT_EQ(cache.size(), 2u);
}

// Calls given a key that lies in what they change: to_message of the
// message's own key, and a lookup into the handle whose key it is (an image,
// a message or a handle bound to the record), behave as with a copy.
TEST(vorn_RT_FidCacheOps, KeysInsideTheObjectChanged) {
    const std::string key = "KEY-LONGER-THAN-A-SHORT-STRING-HOLDS";
    RT_FidCache cache("alias", 8);
    ASSERT_EQ(cache.apply(fid_cache_msg(key, {{1, "a"}}), true, false), vorn::RT_NO_ERROR);

    RT_Message q = fid_cache_msg(key, {{9, "old"}});
    int n = 0;
    const char* k = q.get_key(&n);
    cache.to_message(k, n, &q);
    EXPECT_EQ(q.get_error(), vorn::RT_NO_ERROR);
    EXPECT_EQ(std::string(q.get_key()), key);
    EXPECT_EQ(q.get(1).to_string(), "a");
    EXPECT_EQ(q.count(), 1);

    RT_Message absent = fid_cache_msg("ABSENT-KEY-LONGER-THAN-A-SHORT-STRING", {{9, "old"}});
    k = absent.get_key(&n);
    cache.to_message(k, n, &absent);
    EXPECT_EQ(std::string(absent.get_key()), "ABSENT-KEY-LONGER-THAN-A-SHORT-STRING");
    EXPECT_EQ(absent.get_error(), vorn::RT_E_NOT_FOUND);

    RT_Record image(fid_cache_msg(key, {{1, "b"}}));
    RT_Record message;
    ASSERT_TRUE(message.reset(key.data(), int(key.size())));
    RT_Record bound;  // bound when its turn comes: it holds the cache's lock
    for (RT_Record* h : {&image, &message, &bound}) {
        if (h == &bound) {
            ASSERT_TRUE(cache.m_find(key.data(), int(key.size()), bound));
        }
        k = h->get_key(&n);
        ASSERT_TRUE(cache.m_find(k, n, *h));
        EXPECT_TRUE(h->is_bound());
        EXPECT_EQ(h->get(1).to_string(), "a");
        h->clear();
    }
}

// find by key bytes: owning handles bound to the record, the modifiable form
// counting one update; null for an absent key, the lock left free.
TEST(vorn_RT_FidCacheOps, FindByKeyBytes) {
    RT_FidCache cache("bykey", 8);
    ASSERT_EQ(cache.apply(fid_cache_msg("AB", {{1, "ab"}}), true, false), vorn::RT_NO_ERROR);
    const RT_FidCache& reader = cache;
    {
        std::unique_ptr<const RT_Record> r = reader.find("ABC", 2);  // two bytes: "AB"
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->is_bound());
        EXPECT_EQ(r->get(1).to_string(), "ab");
    }
    EXPECT_FALSE(reader.find("ABC", 3));
    {
        std::unique_ptr<RT_Record> w = cache.find("AB", 2);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->set(1, "zz", 2), vorn::RT_NO_ERROR);
    }
    EXPECT_FALSE(cache.find("A", 1));
    EXPECT_EQ(fid_cache_value(cache, "AB", 1), "zz");
    EXPECT_NE(fid_cache_print(cache).find("R: key(2): AB upds: 2 "), std::string::npos);
}

// Writers, readers and the statistics report side by side; the cache ends
// consistent with its memory counters at zero.
TEST(vorn_RT_FidCacheThreads, ConcurrentUpdatesHandlesAndReports) {
    RT_FidCache cache("busy", 64);
    const int kThreads = 4, kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string key = "T" + std::to_string((t * 7 + i) % 20);
                const std::string v(static_cast<size_t>(i % 40), 'a');
                cache.apply(fid_cache_msg(key, {{10, v}, {20 + i % 3, "n"}}), true, true);
                if (std::unique_ptr<RT_Record> h = cache.find(key))
                    h->set(10, v.data(), static_cast<int>(v.size()));
                if (i % 5 == 0) cache.erase(key);
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 50; ++i) {
            std::ostringstream os;
            vorn::StatsManager::print_stats(1700000000 + i, os);
        }
    });
    for (std::thread& th : threads) th.join();

    for (int k = 0; k < 20; ++k) cache.erase("T" + std::to_string(k));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(fid_cache_print(cache).substr(0, 23), "Items:0/64 Memory: 0/0\n");
}

// Images copied, grown and expanded on several threads at once while the
// statistics are printed: the process-wide record counters, read once the
// threads are joined, count every change.
TEST(vorn_RT_FidCacheThreads, RecordCountersCountEveryThread) {
    RT_FidCache cache("counted", 4);  // clears the record counters
    const uint32_t kThreads = 4, kRounds = 300;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            const RT_RecordInternal image = fid_cache_msg("K", {{10, "a"}});
            const RT_Message update = fid_cache_msg("K", {{20, "n"}});
            for (uint32_t i = 0; i < kRounds; ++i) {
                RT_RecordInternal copy(image);
                copy.set(10, "abc", 3);  // 2 bytes more, 8 of headroom
                copy.apply(update, true);
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 50; ++i) {
            std::ostringstream os;
            vorn::StatsManager::print_stats(1700000000 + i, os);
        }
    });
    for (std::thread& th : threads) th.join();

    const uint32_t n = kThreads * kRounds;
    EXPECT_EQ(RT_RecordInternal::num_copy_constructions, n);
    EXPECT_EQ(RT_RecordInternal::num_field_expansions, n);
    EXPECT_EQ(RT_RecordInternal::size_field_expansions, 2 * n);
    EXPECT_EQ(RT_RecordInternal::num_capacity_expansions, n);
    EXPECT_EQ(RT_RecordInternal::size_capacity_expansions, 10 * n);
    EXPECT_EQ(RT_RecordInternal::num_schema_expansions, n);
}

// Caches made and destroyed on one thread while another prints and clears
// the statistics: a report never reaches a cache before it is whole, so
// every section of theirs shows the empty cache (ThreadSanitizer sees no
// race on it).
TEST(vorn_RT_FidCacheThreads, CachesMadeWhileTheStatisticsAreReported) {
    qv_test::LogCapture quiet(vorn::VORN_LOG_ERROR);  // no line for each cache made
    qv_test::ModuleReports reports("made", [](const std::string& section) {
        EXPECT_EQ(section.substr(0, 22), "Items:0/4 Memory: 0/0\n");
    });
    for (int i = 0; i < 300; ++i) RT_FidCache made("made", 4);
    vorn::StatsManager::lock();  // a caller may hold vorn_global_lock_r
    { RT_FidCache made("made", 4); }
    vorn::StatsManager::unlock();
}

}  // namespace
