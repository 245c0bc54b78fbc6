// vorn_RT_KeyWatchList: the first-generation publisher's watch list: pending
// requests, the tags watching each key and each watching tag's key, and the
// list's text form for log lines and dump_wl.
//
// Threads: none; used under the publisher lock (vorn_global_lock_r).
// Must not: send or log anything but the two WARN lines of insert_req.
#include "vorn/rtclients/vorn_RT_KeyWatchList.h"

#include <algorithm>
#include <ostream>

#include "vorn/log/vorn_Logger.h"

namespace vorn {

bool RT_KeyWatchList::insert_req(int tag, const std::string& key) {
    if (key.empty() || index_by_tag.count(tag) != 0) return false;
    const std::pair<TagKeyMap::iterator, bool> ins = requests.emplace(tag, key);
    if (ins.second) return true;
    std::string& stored = ins.first->second;
    if (stored.empty()) {
        stored = key;
        return true;
    }
    if (stored != key) {
        VORN_WARN("Has active requesting tag: " << tag << " with another sym: " << stored
                                                << ", asking sym: " << key);
        return false;
    }
    VORN_WARN("Duplicate req, tag: " << tag << ", sym: " << key);
    return true;
}

void RT_KeyWatchList::insert_wl(int tag, const std::string& key) {
    index_by_tag[tag] = key;
    watchlist[key].push_back(tag);
}

bool RT_KeyWatchList::remove_wl(int tag) {
    const TagKeyMap::iterator idx = index_by_tag.find(tag);
    if (idx == index_by_tag.end()) return false;
    const std::string key = idx->second;
    index_by_tag.erase(idx);
    const KeyTagMap::iterator w = watchlist.find(key);
    if (w == watchlist.end()) return false;
    TagList& tags = w->second;
    if (tags.size() == 1) {
        watchlist.erase(w);
        return true;
    }
    const TagList::iterator t = std::find(tags.begin(), tags.end(), tag);
    if (t == tags.end()) return false;
    tags.erase(t);
    return true;
}

void RT_KeyWatchList::clear() {
    watchlist.clear();
    index_by_tag.clear();
    requests.clear();
}

std::string RT_KeyWatchList::get_key(int tag) const {
    const TagKeyMap::const_iterator it = requests.find(tag);
    return it == requests.end() ? std::string() : it->second;
}

std::ostream& operator<<(std::ostream& os, const RT_KeyWatchList& wl) {
    os << "Req: { ";
    for (const auto& r : wl.requests) os << " { " << r.first << "->" << r.second << " },";
    os << " }\n";
    for (const auto& w : wl.watchlist) {
        os << w.first << " ";
        for (const int tag : w.second) os << tag << ",";
        os << "\n";
    }
    os << "Idx: {";
    for (const auto& i : wl.index_by_tag) os << " { " << i.first << "->" << i.second << " },";
    os << " }\n";
    return os;
}

}  // namespace vorn
