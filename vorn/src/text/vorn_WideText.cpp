// vorn_WideText: wide-to-narrow conversion for the narrow-stream inserters
// and the wide container-string escape. No state; any thread. Must not log.
#include "vorn/text/vorn_WideText.h"

#include <cwchar>
#include <locale>

#include "vorn/text/vorn_StreamUtils.h"

namespace vorn {

namespace Detail {
namespace VornOStream {

void writeString(std::ostream& os, const wchar_t* begin, const wchar_t* end) {
    if (begin == nullptr || end == nullptr || !(begin < end)) return;
    typedef std::codecvt<wchar_t, char, std::mbstate_t> Cvt;
    const Cvt& cvt = std::use_facet<Cvt>(std::locale());
    std::mbstate_t state{};
    char buf[256];
    const wchar_t* from = begin;
    while (from < end) {
        const wchar_t* from_next = from;
        char* to_next = buf;
        const std::codecvt_base::result r =
            cvt.out(state, from, end, from_next, buf, buf + sizeof(buf), to_next);
        if (to_next > buf) os.write(buf, to_next - buf);
        if (r == std::codecvt_base::error) {
            // Not representable in this locale: drop one character, go on.
            from = from_next + 1;
            continue;
        }
        if (r == std::codecvt_base::noconv) {
            // Only a facet that claims the types equal does this; not the case
            // for wchar_t to char, so there is nothing sensible left to write.
            break;
        }
        if (from_next == from && to_next == buf) break;  // no progress
        from = from_next;
    }
}

std::ostream& operator<<(std::ostream& os, const std::wstring& s) {
    writeString(os, s.data(), s.data() + s.size());
    return os;
}

std::ostream& operator<<(std::ostream& os, const wchar_t* s) {
    if (s != nullptr) writeString(os, s, s + std::wcslen(s));
    return os;
}

std::ostream& operator<<(std::ostream& os, wchar_t c) {
    writeString(os, &c, &c + 1);
    return os;
}

}  // namespace VornOStream
}  // namespace Detail

std::wostream& escape_container_string(std::wostream& os, const std::string& s) {
    for (char ch : s) {
        if (detail::is_container_special(ch)) os.put(os.widen('\\'));
        os.put(os.widen(ch));
    }
    return os;
}

}  // namespace vorn
