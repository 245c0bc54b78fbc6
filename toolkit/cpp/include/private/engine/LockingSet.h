// LockingSet: an ordered set guarded by its own mutex; every operation holds
// the mutex for its whole duration. Any thread.
#pragma once

#include <mutex>
#include <set>

namespace Tervane {
namespace Quillora {

template <class T>
class LockingSet {
public:
    bool add(const T& value) {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_set.insert(value).second;
    }
    bool remove(const T& value) {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_set.erase(value) != 0;
    }
    bool contains(const T& value) const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_set.count(value) != 0;
    }

private:
    mutable std::mutex m_mutex;
    std::set<T> m_set;
};

}  // namespace Quillora
}  // namespace Tervane
