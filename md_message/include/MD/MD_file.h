// Search for a configuration file along a colon-separated directory list
// taken from an environment variable or a default. No state of its own; the
// environment is read at every search, from any thread.
#pragma once

#include <string>

namespace MD {

class FileSearchParameter {
public:
    // Constant form for static initialisation.
    struct literal_t {
        const char* env_variable;
        const char* default_path;
    };

    FileSearchParameter(const char* env_variable) : m_env_variable(env_variable) {}
    FileSearchParameter(const std::string& env_variable) : m_env_variable(env_variable) {}
    FileSearchParameter(const literal_t& literal)
        : m_env_variable(literal.env_variable), m_default_path(literal.default_path) {}

    // Replaces the default list; returns the parameter for chaining.
    FileSearchParameter& default_path(const std::string& path) {
        m_default_path = path;
        return *this;
    }

    std::string m_env_variable;
    std::string m_default_path;
};

// The dictionary's and the protocol preference's search path.
inline constexpr FileSearchParameter::literal_t CONFIG_PATH = {
    "CONFIG_PATH", "./etc:.:/home/hxq/config/HXQconfig:./config_latest:./Config:./cfg"};

// Full path of the first existing `target` along the list `parameter` names,
// or empty text. `productName` and `companyName` are accepted and ignored.
std::string file_search(const std::string& target, const FileSearchParameter& parameter,
                        const char* productName = nullptr, const char* companyName = nullptr);

}  // namespace MD
