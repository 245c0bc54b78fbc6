// vorn_WideText: wide text on narrow streams (inserters converting through
// the global locale's wide-to-narrow facet) and the wide-stream form of the
// container-string escape.
// Owns no state; any thread (each call keeps its own conversion state).
// Must not log.
#pragma once

#include <ostream>
#include <string>

namespace vorn {

namespace Detail {
namespace VornOStream {

// Converts [begin, end) through the global locale's codecvt<wchar_t, char>
// facet and writes the bytes; characters the locale cannot represent are
// dropped. Writes nothing for a null or empty range.
void writeString(std::ostream& os, const wchar_t* begin, const wchar_t* end);

std::ostream& operator<<(std::ostream& os, const std::wstring& s);
// A null pointer writes nothing.
std::ostream& operator<<(std::ostream& os, const wchar_t* s);
std::ostream& operator<<(std::ostream& os, wchar_t c);

}  // namespace VornOStream
}  // namespace Detail

// Writes `s` with a backslash before each of ( ) [ \ ] { | }, each character
// widened through the stream's locale (std::bad_cast without a ctype facet).
std::wostream& escape_container_string(std::wostream& os, const std::string& s);

}  // namespace vorn
