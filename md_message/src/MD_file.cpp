// Configuration file search along a colon-separated directory list. Reads
// the environment at every call and keeps no state; any thread may call it.
#include "MD/MD_file.h"

#include <sys/stat.h>

#include <cstdlib>

namespace MD {

std::string file_search(const std::string& target, const FileSearchParameter& parameter,
                        const char* /*productName*/, const char* /*companyName*/) {
    // A set variable wins even when empty: then only the root is searched.
    const char* from_env = std::getenv(parameter.m_env_variable.c_str());
    std::string list = from_env != nullptr ? std::string(from_env) : parameter.m_default_path;
    list += ':';

    std::string::size_type start = 0;
    for (std::string::size_type colon = list.find(':'); colon != std::string::npos;
         start = colon + 1, colon = list.find(':', start)) {
        std::string candidate = list.substr(start, colon - start) + "/" + target;
        struct stat info;
        if (::stat(candidate.c_str(), &info) == 0) return candidate;
    }
    return std::string();
}

}  // namespace MD
