// vorn_IDList: a list of elements, each known by a small unsigned id. Ids
// start at the first id given (1 by default; 0 is never an id); a new element
// takes the oldest id given back, else the next id never used. Erasing 0 or
// an unknown id does nothing.
//
// Owns: copies of its elements (for pointers, not their targets). Threads:
// one thread at a time, no lock. Must not: hand out an id twice.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <unordered_map>

namespace vorn {

template <class T>
class IDList {
public:
    typedef std::list<T> List;
    typedef typename List::iterator iterator;
    typedef typename List::const_iterator const_iterator;

    explicit IDList(unsigned first_id = 1) : m_biggest_free_id(first_id) {}

    // The new element's id; 0 (and nothing inserted) once every id is taken.
    unsigned insert(const T& value) {
        unsigned id;
        if (!m_free_ids.empty()) {
            id = m_free_ids.front();
            m_free_ids.pop_front();
        } else if (m_biggest_free_id == 0) {
            return 0;  // wrapped: every id from the first one up is in use
        } else {
            id = m_biggest_free_id++;
        }
        m_idlist.emplace(id, m_list.insert(m_list.end(), value));
        return id;
    }

    void erase(unsigned id) {
        auto it = m_idlist.find(id);
        if (it == m_idlist.end()) return;
        m_list.erase(it->second);
        m_idlist.erase(it);
        m_free_ids.push_back(id);
    }

    // The element with that id, or null.
    T* find(unsigned id) {
        auto it = m_idlist.find(id);
        return it == m_idlist.end() ? nullptr : &*it->second;
    }
    bool contains(unsigned id) const { return m_idlist.count(id) != 0; }

    // Elements in insertion order.
    iterator begin() { return m_list.begin(); }
    iterator end() { return m_list.end(); }
    const_iterator begin() const { return m_list.begin(); }
    const_iterator end() const { return m_list.end(); }
    std::size_t size() const { return m_list.size(); }
    bool empty() const { return m_list.empty(); }

private:
    List m_list;
    std::unordered_map<unsigned, iterator> m_idlist;  // id -> place in m_list
    std::deque<unsigned> m_free_ids;                  // ids given back, oldest first
    unsigned m_biggest_free_id;                       // next id never used; 0 once wrapped
};

}  // namespace vorn
