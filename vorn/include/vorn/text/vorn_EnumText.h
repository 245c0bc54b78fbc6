// vorn_EnumText: an enumeration's texts declared once, as a list of
// {value, text} pairs, and the lookups that its printers and name functions
// share. A list is a constant array and its view is constant-initialized, so
// it serves from load to exit. Constant data and pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace vorn {

// One value of an enumeration E and its text.
template <class E>
struct EnumText {
    E value;
    const char* text;
};

// A view of a constant array of EnumText<E>; the array must outlive it (a
// namespace-scope constant does).
template <class E>
class EnumTexts {
public:
    template <std::size_t N>
    constexpr EnumTexts(const EnumText<E> (&list)[N]) : m_first(list), m_size(N) {}

    constexpr std::size_t size() const { return m_size; }
    constexpr const EnumText<E>* begin() const { return m_first; }
    constexpr const EnumText<E>* end() const { return m_first + m_size; }

    // The text of the first entry with `value`, or `fallback`.
    constexpr const char* find(E value, const char* fallback = nullptr) const {
        for (const EnumText<E>& entry : *this)
            if (entry.value == value) return entry.text;
        return fallback;
    }

    // The text, or the value's number in decimal for a value not listed.
    std::string text_or_number(E value) const {
        const char* text = find(value);
        return text != nullptr ? std::string(text) : std::to_string(static_cast<long long>(value));
    }

private:
    const EnumText<E>* m_first;
    std::size_t m_size;
};

}  // namespace vorn
