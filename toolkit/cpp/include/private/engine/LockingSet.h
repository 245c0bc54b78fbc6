// LockingSet: an ordered set guarded by its own mutex; every operation holds
// the mutex for its whole duration. Any thread. Its values name the threads
// of the process (the callback-thread registry): a forked child starts with
// an empty set, so a thread of its own that reuses a parent's thread id is
// not taken for that thread. The fork takes the mutex and the child makes it
// anew (ForkMutex); the parent's values are dropped at the child's first use.
#pragma once

#include <set>

#include "private/timers/ForkMutex.h"

namespace Tervane {
namespace Quillora {

template <class T>
class LockingSet {
public:
    bool add(const T& value) {
        std::lock_guard<ForkMutex> guard(m_mutex);
        forget_parents();
        return m_set.insert(value).second;
    }
    bool remove(const T& value) {
        std::lock_guard<ForkMutex> guard(m_mutex);
        forget_parents();
        return m_set.erase(value) != 0;
    }
    bool contains(const T& value) const {
        std::lock_guard<ForkMutex> guard(m_mutex);
        forget_parents();
        return m_set.count(value) != 0;
    }

private:
    // Inside fork(): nothing is freed there, only marked.
    static void in_child(void* self) { static_cast<LockingSet*>(self)->m_forked = true; }
    void forget_parents() const {  // m_mutex held
        if (!m_forked) return;
        m_set.clear();
        m_forked = false;
    }

    mutable ForkMutex m_mutex{&LockingSet::in_child, this};
    mutable std::set<T> m_set;
    mutable bool m_forked = false;
};

}  // namespace Quillora
}  // namespace Tervane
