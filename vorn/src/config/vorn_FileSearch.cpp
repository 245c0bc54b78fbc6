// Configuration file search: walks a directory list from the environment or
// a default and stats "<dir>/<target>" for each entry. Stateless; any thread
// may call it. It must not cache the environment: a changed variable takes
// effect at the next call.
#include "vorn/config/vorn_FileSearch.h"

#include <sys/stat.h>

#include <cstdlib>

#include "vorn/log/vorn_Logger.h"

namespace vorn {

const FileSearchParameter::literal_t CONFIG_PATH = {
    "CONFIG_PATH", "./etc:.:/home/hxq/config/HXQconfig:./Config:./cfg"};

std::string file_search(const char* target, const FileSearchParameter& parameter,
                        const char* /*productName*/, const char* /*companyName*/) {
    const char* env = std::getenv(parameter.env_variable().c_str());
    const std::string list = env != nullptr ? std::string(env) : parameter.default_path();
    // Every entry, the last included, ends with a separator.
    const std::string walk = list + ":";
    size_t start = 0;
    for (size_t sep = walk.find(':'); sep != std::string::npos; sep = walk.find(':', start)) {
        std::string candidate = walk.substr(start, sep - start) + "/" + target;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0) return candidate;
        start = sep + 1;
    }
    VORN_DEB(DEB_APP, target << " not found in path " << list);
    return std::string();
}

}  // namespace vorn
