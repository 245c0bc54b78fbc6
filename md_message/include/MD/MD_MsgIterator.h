// MD_MsgIterator: forward iteration over the field cursors of one encoded
// message, in buffer order. Generic over the encoding T, whose nested
// `T::Field` cursor supplies ptr() (the record's first byte) and next().
// The iterator holds nothing but its cursor; it is valid while the message
// is unchanged and is used by the thread that owns the message.
#pragma once

#include <type_traits>
#include <utility>

namespace MD {

template <class T>
class MD_MsgIterator {
public:
    typedef typename T::Field Field;

    explicit MD_MsgIterator(const Field& field) : m_field(field) {}

    // Builds the cursor in place from whatever the encoding's Field takes
    // (a byte pointer, possibly with the end of the content).
    template <class P, class... Rest,
              class = std::enable_if_t<!std::is_same<std::decay_t<P>, MD_MsgIterator>::value &&
                                       !std::is_same<std::decay_t<P>, Field>::value &&
                                       std::is_constructible<Field, P&&, Rest&&...>::value>>
    MD_MsgIterator(P&& p, Rest&&... rest)
        : m_field(std::forward<P>(p), std::forward<Rest>(rest)...) {}

    // Iterators compare by the position of their cursor; a walk runs while
    // the position is before end().
    bool operator<(const MD_MsgIterator& other) const {
        return m_field.ptr() < other.m_field.ptr();
    }
    bool operator==(const MD_MsgIterator& other) const {
        return m_field.ptr() == other.m_field.ptr();
    }
    bool operator!=(const MD_MsgIterator& other) const { return !(*this == other); }

    MD_MsgIterator& operator++() {
        m_field.next();
        return *this;
    }
    MD_MsgIterator operator++(int) {
        MD_MsgIterator before(*this);
        m_field.next();
        return before;
    }

    const Field& operator*() const { return m_field; }
    const Field* operator->() const { return &m_field; }

private:
    Field m_field;
};

}  // namespace MD
