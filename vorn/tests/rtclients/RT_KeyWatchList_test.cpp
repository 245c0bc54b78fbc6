// The first-generation publisher's watch list: admission of requests by tag
// and key (with its two WARN lines), watches begun and ended in order, and
// the text form that dump_wl and the refusal's log lines print.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "vorn/rtclients/vorn_RT_KeyWatchList.h"

namespace {

using vorn::RT_KeyWatchList;

TEST(RtKeyWatchList, InsertReqByTagState) {
    struct ReqCase {
        const char* what;
        int tag;
        std::string key;
        bool result;
        std::string stored;  // the tag's key in requests afterwards
        const char* warn;    // nullptr: no log line
    };
    RT_KeyWatchList wl;
    wl.insert_wl(9, "B");
    // Run in order: each case starts from the state the one before left.
    const ReqCase cases[] = {
        {"empty key", 1, "", false, "", nullptr},
        {"watching tag", 9, "B", false, "", nullptr},
        {"new tag", 1, "A", true, "A", nullptr},
        {"same tag and key", 1, "A", true, "A", "Duplicate req, tag: 1, sym: A"},
        {"same tag, other key", 1, "C", false, "A",
         "Has active requesting tag: 1 with another sym: A, asking sym: C"},
    };
    for (const ReqCase& c : cases) {
        SCOPED_TRACE(c.what);
        qv_test::LogCapture log(vorn::VORN_LOG_WARN);
        EXPECT_EQ(c.result, wl.insert_req(c.tag, c.key));
        EXPECT_EQ(c.stored, wl.get_key(c.tag));
        EXPECT_EQ(c.warn ? std::vector<std::string>{c.warn} : std::vector<std::string>{},
                  log.lines());
    }
    EXPECT_EQ(0u, wl.requests.count(9));

    // A request cancelled while pending (empty stored key) takes any key.
    wl.requests[1].clear();
    EXPECT_TRUE(wl.insert_req(1, "Z"));
    EXPECT_EQ("Z", wl.get_key(1));
}

TEST(RtKeyWatchList, WatchesKeepTheirOrderAndRemoveWlKeepsTheInvariants) {
    RT_KeyWatchList wl;
    wl.insert_wl(3, "K");
    wl.insert_wl(1, "K");
    wl.insert_wl(2, "K");
    wl.insert_wl(4, "L");
    EXPECT_EQ((RT_KeyWatchList::TagList{3, 1, 2}), wl.watchlist["K"]);
    EXPECT_TRUE(wl.is_watching(1));

    EXPECT_TRUE(wl.remove_wl(1));
    EXPECT_EQ((RT_KeyWatchList::TagList{3, 2}), wl.watchlist["K"]);
    EXPECT_FALSE(wl.is_watching(1));
    EXPECT_FALSE(wl.remove_wl(1));  // no longer watching
    EXPECT_TRUE(wl.remove_wl(4));   // the last watcher takes its key along
    EXPECT_EQ(0u, wl.watchlist.count("L"));

    // An index entry whose key or list lost it: the index entry still goes.
    wl.index_by_tag[7] = "gone";
    EXPECT_FALSE(wl.remove_wl(7));
    wl.index_by_tag[8] = "K";
    EXPECT_FALSE(wl.remove_wl(8));
    EXPECT_EQ(0u, wl.index_by_tag.count(7) + wl.index_by_tag.count(8));
    EXPECT_EQ((RT_KeyWatchList::TagList{3, 2}), wl.watchlist["K"]);

    wl.insert_req(5, "P");
    wl.clear();
    EXPECT_TRUE(wl.watchlist.empty() && wl.index_by_tag.empty() && wl.requests.empty());
}

TEST(RtKeyWatchList, TextForm) {
    RT_KeyWatchList wl;
    std::ostringstream empty;
    empty << wl;
    EXPECT_EQ("Req: {  }\nIdx: { }\n", empty.str());

    wl.insert_req(7, "A");
    wl.insert_wl(9, "B");
    std::ostringstream os;
    os << wl;
    EXPECT_EQ("Req: {  { 7->A }, }\nB 9,\nIdx: { { 9->B }, }\n", os.str());

    // A key's tags in the order their watches began.
    wl.insert_wl(11, "B");
    std::ostringstream two;
    two << wl;
    EXPECT_NE(std::string::npos, two.str().find("\nB 9,11,\nIdx: {")) << two.str();
}

}  // namespace
