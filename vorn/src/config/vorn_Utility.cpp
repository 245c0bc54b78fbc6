// Filter-tool base: the command-line check, the list of input files and the
// reading that runs across them. Main thread only. Its one message, for a
// file that cannot be opened, goes to standard output.
#include "vorn/config/vorn_Utility.h"

#include <iostream>
#include <iterator>

namespace vorn {

namespace {

// Cut at every ',' and nothing else: white space and empty names stay.
std::vector<std::string> raw_comma_list(const std::string& text) {
    std::vector<std::string> names;
    split(std::back_inserter(names), text.c_str(), ',', false, false);
    return names;
}

}  // namespace

Utility::Utility() : initialized(false), inputStream(nullptr), file_idx(0) {
    m_not_ready.setstate(std::ios::failbit);
}

Utility::Utility(int argc, const char* const* argv) : Utility() {
    argParser.set_args(argc, argv, false);
}

Utility::~Utility() = default;

bool Utility::initialize(const std::vector<std::string>& args_flags,
                         const std::vector<std::string>& args_w_values) const {
    if (!argParser.validate(args_flags, args_w_values, true)) return false;
    argParser.fill_filenames(args_flags, args_w_values, &filenames);
    if (filenames.empty())
        inputStream = &std::cin;
    else if (!read_next_file())
        return false;
    initialized = true;
    return true;
}

bool Utility::initialize(const std::string& args_flags, const std::string& args_w_values) const {
    return initialize(raw_comma_list(args_flags), raw_comma_list(args_w_values));
}

bool Utility::read_next_file() const {
    while (file_idx < filenames.size()) {
        const std::string& name = filenames[file_idx++];
        m_file.reset(new std::ifstream(name));
        inputStream = m_file.get();
        if (m_file->is_open()) return true;
        std::cout << "Couldn't open file " << name << std::endl;
    }
    return false;
}

template <typename Op>
std::istream& Utility::read_through(Op op) const {
    if (!initialized) {
        m_not_ready.setstate(std::ios::failbit);
        return m_not_ready;
    }
    for (;;) {
        std::istream& in = *inputStream;
        op(in);
        if (!in.fail()) return in;
        // Part of a long line, or the short last block of a file: the caller
        // gets it, and the next call goes on in this file.
        if (!in.bad() && in.gcount() > 0) {
            in.clear(in.rdstate() & ~std::ios::failbit);
            return in;
        }
        if (!read_next_file()) return *inputStream;
    }
}

std::istream& Utility::getline(char* buf, std::streamsize n) const { return getline(buf, n, '\n'); }

std::istream& Utility::getline(char* buf, std::streamsize n, char delim) const {
    return read_through([=](std::istream& in) { in.getline(buf, n, delim); });
}

std::istream& Utility::read(char* buf, std::streamsize n) const {
    return read_through([=](std::istream& in) { in.read(buf, n); });
}

}  // namespace vorn
