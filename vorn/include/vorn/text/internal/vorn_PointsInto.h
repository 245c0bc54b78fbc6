// vorn_PointsInto: whether an argument points into a text that the call it
// is given to changes. Such an argument is copied first, so that the call
// behaves as if the caller had passed a copy. Stateless.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

namespace vorn {
namespace detail {

// Whether `p` points into the storage of `s` (its spare room included).
inline bool points_into(const std::string& s, const void* p) {
    const std::less_equal<const void*> le;
    return le(s.data(), p) && le(p, s.data() + s.capacity());
}

// The same for any of the texts; null entries are skipped.
inline bool points_into_any(std::initializer_list<const std::string*> texts, const void* p) {
    for (const std::string* s : texts)
        if (s != nullptr && points_into(*s, p)) return true;
    return false;
}

}  // namespace detail
}  // namespace vorn
