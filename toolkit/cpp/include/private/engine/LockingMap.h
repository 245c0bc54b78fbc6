// LockingMap: an ordered map guarded by its own mutex; every operation holds
// the mutex for its whole duration and nothing is called out under it. Any
// thread. Serves the consumer's per-component connected flags and its
// pending-command map.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace Tervane {
namespace Quillora {

template <class K, class V>
class LockingMap {
public:
    // Inserts only when the key is absent; true when it did.
    bool add(const K& key, const V& value) {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_map.emplace(key, value).second;
    }
    void add_or_set(const K& key, const V& value) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_map[key] = value;
    }
    std::optional<V> get(const K& key) const {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto it = m_map.find(key);
        if (it == m_map.end()) return std::nullopt;
        return it->second;
    }
    // True when the key was present.
    bool remove(const K& key) {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_map.erase(key) != 0;
    }
    // A copy of every pair, in key order.
    std::vector<std::pair<K, V>> values() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return std::vector<std::pair<K, V>>(m_map.begin(), m_map.end());
    }

private:
    mutable std::mutex m_mutex;
    std::map<K, V> m_map;
};

}  // namespace Quillora
}  // namespace Tervane
