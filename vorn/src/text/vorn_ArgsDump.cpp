// vorn_ArgsDump: writes an argument vector onto a narrow or wide stream.
// No state; any thread. Must not log.
#include "vorn/text/vorn_ArgsDump.h"

#include <string>

namespace vorn {

namespace {

template <typename CharT>
std::basic_ostream<CharT>& args_dump_impl(std::basic_ostream<CharT>& os, const args_dump& ad) {
    // The count is decimal whatever base the stream is set to.
    os << " argc:" << std::to_string(ad.argc).c_str() << " { ";
    for (int i = 0; i < ad.argc; ++i) {
        if (i > 0) os << ", ";
        os << "{" << static_cast<const char*>(ad.argv[i]) << "}";
    }
    os << " }";
    return os;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const args_dump& ad) { return args_dump_impl(os, ad); }

std::wostream& operator<<(std::wostream& os, const args_dump& ad) { return args_dump_impl(os, ad); }

}  // namespace vorn
