// vorn_RT_KeyWatchList: the first-generation publisher's watch list: the
// pending requests by tag, the tags watching each record key (in the order
// their watches began, the order updates go out in) and the key each
// watching tag watches.
//
// Invariants: a tag maps to key k in index_by_tag exactly when it is in k's
// list in watchlist; every key in watchlist has at least one tag; a tag is
// pending (in requests) or watching (in index_by_tag), never both. An empty
// key in requests marks a request cancelled while pending.
//
// Threads: none inside; used under the publisher lock (vorn_global_lock_r).
// Must not: send anything or call the application; the publisher does.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "vorn/text/vorn_HashMap.h"

namespace vorn {

class RT_KeyWatchList {
public:
    typedef std::vector<int> TagList;
    typedef HashMap<std::string, TagList> KeyTagMap;
    typedef HashMap<int, std::string> TagKeyMap;

    // Records a pending request. False for an empty key, a watching tag, or
    // a tag pending on another key (WARN); true for a new tag, a
    // pending-cancelled one (which takes the key) and a repeat of the same
    // request (WARN "Duplicate req").
    bool insert_req(int tag, const std::string& key);
    // The tag starts watching the key, last in the key's list.
    void insert_wl(int tag, const std::string& key);
    // Ends the tag's watch; false when it did not watch, or its key's list
    // did not hold it.
    bool remove_wl(int tag);
    // Empties all three tables.
    void clear();

    // The tag's stored key in requests; empty when the tag is not pending.
    std::string get_key(int tag) const;
    bool is_watching(int tag) const { return index_by_tag.count(tag) != 0; }

    KeyTagMap watchlist;
    TagKeyMap index_by_tag;
    TagKeyMap requests;
};

// "Req: { { t->k }, ... }\n", one line per watched key ("key t1,t2,\n"),
// then "Idx: { { t->k }, ... }\n", in the tables' iteration order.
std::ostream& operator<<(std::ostream& os, const RT_KeyWatchList& wl);

}  // namespace vorn
