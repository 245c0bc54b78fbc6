// ResultMap's key form: upper case through the current global locale.
#include "private/values/ResultMap.h"

#include <locale>

namespace Tervane {
namespace Quillora {

std::string ResultMap::format_key(const std::string& key) {
    const std::locale loc;  // the global locale, as it is now
    const auto& ctype = std::use_facet<std::ctype<char>>(loc);
    std::string out(key);
    for (char& c : out) c = ctype.toupper(c);
    return out;
}

}  // namespace Quillora
}  // namespace Tervane
