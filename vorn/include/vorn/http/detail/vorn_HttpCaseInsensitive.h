// vorn_HttpCaseInsensitive: the hash and equality of names that HTTP matches
// without regard to case (header names, query parameters), and the hash map
// built on them. Header-only, no state; any thread.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace vorn {
namespace http_detail {

// h = h * 5 + lower(byte) over the name, in wrapping 64-bit arithmetic.
struct hash_ci {
    size_t operator()(const std::string& s) const {
        uint64_t h = 0;
        for (unsigned char c : s) h = h * 5 + static_cast<unsigned char>(std::tolower(c));
        return static_cast<size_t>(h);
    }
};

// Same length and the same bytes without regard to case (every byte is
// compared, a NUL inside a name included).
struct equal_ci {
    bool operator()(const std::string& a, const std::string& b) const {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    }
};

// Map keyed by case-insensitive names; created with room for 100 names,
// load factor 1.0.
template <class V>
using HashMapCI = std::unordered_map<std::string, V, hash_ci, equal_ci>;

constexpr size_t HASHMAP_CI_INITIAL_BUCKETS = 100;

}  // namespace http_detail
}  // namespace vorn
