// vorn_HashMap: the framework's hash map and the case-insensitive key rules
// for text keys. A HashMap is a std::unordered_map that starts with room for
// 100 buckets (a map made Lazy takes that table only when reserve_initial()
// is called before its first insertion); hash_ci and equal_ci make ASCII text keys match without
// regard to case (they agree: keys equal_ci finds equal hash alike). No state of its own; a map is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vorn {

template <typename K, typename V, typename H = std::hash<K>, typename E = std::equal_to<K>,
          typename A = std::allocator<std::pair<const K, V>>>
class HashMap : public std::unordered_map<K, V, H, E, A> {
    typedef std::unordered_map<K, V, H, E, A> base;

public:
    static constexpr std::size_t kInitialBuckets = 100;

    HashMap() : base(kInitialBuckets) {}
    using base::base;

    // An empty map without a table, for maps that often stay empty: no
    // allocation until reserve_initial() (or a growth).
    struct Lazy {};
    explicit HashMap(Lazy) : base() {}
    // Takes the table a map has from the start when it has none yet; call it
    // before inserting into a Lazy map, so it fills as any other.
    void reserve_initial() {
        if (this->bucket_count() < kInitialBuckets) this->rehash(kInitialBuckets);
    }
};

namespace detail {
inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
}  // namespace detail

// h = h * 5 + lower-case byte over the key, from 0, in wrapping 64-bit
// arithmetic.
struct hash_ci {
    std::size_t operator()(std::string_view key) const noexcept {
        uint64_t h = 0;
        for (const char c : key) h = h * 5 + detail::ascii_lower(static_cast<unsigned char>(c));
        return static_cast<std::size_t>(h);
    }
};

// Equal lengths and equal bytes without regard to ASCII case.
struct equal_ci {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (detail::ascii_lower(static_cast<unsigned char>(a[i])) !=
                detail::ascii_lower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }
};

}  // namespace vorn
