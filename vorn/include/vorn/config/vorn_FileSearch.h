// vorn_FileSearch: finds a configuration file by its relative name along a
// ":"-separated list of directories, taken from an environment variable when
// it is set (even to empty text) and otherwise from a built-in default.
// No state of its own: the environment is read at every call, from any
// thread. It reports nothing as an error: a missing file is the empty result.
#pragma once

#include <string>

namespace vorn {

class FileSearchParameter {
public:
    // Constant-initialised form of a search path (see CONFIG_PATH).
    struct literal_t {
        const char* env_variable;
        const char* default_path;
    };

    // Implicit, so a variable name or CONFIG_PATH stands for a parameter.
    FileSearchParameter(const char* env_variable) : m_env_variable(env_variable) {}
    FileSearchParameter(const std::string& env_variable) : m_env_variable(env_variable) {}
    FileSearchParameter(const literal_t& literal)
        : m_env_variable(literal.env_variable), m_default_path(literal.default_path) {}

    // Sets the list used when the variable is not set; chains after construction.
    FileSearchParameter& default_path(const std::string& path) {
        m_default_path = path;
        return *this;
    }

    const std::string& env_variable() const { return m_env_variable; }
    const std::string& default_path() const { return m_default_path; }

private:
    std::string m_env_variable;
    std::string m_default_path;
};

// The framework's search path: $CONFIG_PATH, or
// "./etc:.:/home/hxq/config/HXQconfig:./Config:./cfg".
extern const FileSearchParameter::literal_t CONFIG_PATH;

// The first "<dir>/<target>" of the list that exists (any kind of entry, a
// directory too), or empty text. An empty entry gives "/<target>". The
// target is appended as it is, even when absolute. productName and
// companyName are not used. Logs one DEBUG line (category APP) when nothing
// is found.
std::string file_search(const char* target, const FileSearchParameter& parameter,
                        const char* productName = nullptr, const char* companyName = nullptr);

}  // namespace vorn
