// vorn_UrlMap: the path splitting that route insertion, removal and lookup
// share. No state; any thread.
#include "vorn/server/vorn_UrlMap.h"

namespace vorn {
namespace detail {

std::vector<std::string> split_url_path(const std::string& path) {
    std::vector<std::string> segments;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (end > begin) segments.emplace_back(path, begin, end - begin);
        begin = end + 1;
    }
    return segments;
}

const std::string& url_wildcard_key() {
    static const std::string key("*");
    return key;
}

}  // namespace detail
}  // namespace vorn
