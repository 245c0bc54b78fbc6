// Helpers for the service tests: a C argument vector built from strings and
// a whole file read into a string.
#pragma once

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

namespace qv_test {

// A C argument vector (null-terminated) that lives as long as the object.
class Argv {
public:
    Argv(std::initializer_list<std::string> args) : m_args(args) {
        for (std::string& a : m_args) m_ptrs.push_back(a.data());
        m_ptrs.push_back(nullptr);
    }
    Argv(const Argv&) = delete;
    Argv& operator=(const Argv&) = delete;
    int argc() const { return static_cast<int>(m_args.size()); }
    char** argv() { return m_ptrs.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_ptrs;
};

// The file's bytes, or "" when it cannot be read.
inline std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace qv_test
