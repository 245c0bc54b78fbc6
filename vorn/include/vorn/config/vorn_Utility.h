// vorn_Utility: the base of small filter programs. Checks the command line
// against the program's known options, then serves getline and read across
// the input files named at the end of the line, one after the other as if
// they were one input, or across the standard input when none is named.
//
// A file that cannot be opened is reported as "Couldn't open file <name>" on
// standard output and skipped. A line longer than the buffer, or a short last block of a read,
// is delivered with the fail state cleared (gcount() tells its length) and
// the next call goes on in the same file. Before a successful initialize
// both return a stream in the failed state.
//
// Owns the file stream of the current file, never the standard input. Not
// copyable, no lock: used by the program's main thread.
#pragma once

#include <cstddef>
#include <fstream>
#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/config/vorn_ArgumentParser.h"

namespace vorn {

class Utility {
public:
    Utility();
    // The command line is the vector as it is (no -xVALUE splitting).
    Utility(int argc, const char* const* argv);
    ~Utility();
    Utility(const Utility&) = delete;
    Utility& operator=(const Utility&) = delete;

    const std::string& app_name() const { return argParser.app_name(); }
    // The command line, for the program's own option queries.
    ArgumentParser& get_arguments() { return argParser; }
    const ArgumentParser& get_arguments() const { return argParser; }

    // Validates the command line (known options, then file names) and opens
    // the first file that opens, or takes the standard input when no file is
    // named. False when the line is refused or no named file opens.
    bool initialize(const std::vector<std::string>& args_flags,
                    const std::vector<std::string>& args_w_values) const;
    // Comma lists cut at ',' and nothing else: "" is one empty name and
    // "a,,b" three names (unlike the parser's trimmed lists).
    bool initialize(const std::string& args_flags, const std::string& args_w_values) const;

    // One line (at most n-1 characters and a NUL), moving on through the
    // files; the stream's state says whether something was read.
    std::istream& getline(char* buf, std::streamsize n) const;
    std::istream& getline(char* buf, std::streamsize n, char delim) const;
    // n bytes as a stream's read gives them, moving on through the files.
    std::istream& read(char* buf, std::streamsize n) const;

private:
    // Opens the next file that opens, reporting those that do not.
    bool read_next_file() const;
    // Runs `op` on the current stream, and again on each next file while it
    // fails with nothing to deliver.
    template <typename Op>
    std::istream& read_through(Op op) const;

    ArgumentParser argParser;
    mutable bool initialized;
    mutable std::istream* inputStream;  // the standard input or *m_file
    mutable size_t file_idx;            // next file to open
    mutable std::vector<std::string> filenames;
    mutable std::unique_ptr<std::ifstream> m_file;
    // Handed out before initialize succeeded; always failed.
    mutable std::istringstream m_not_ready;
};

}  // namespace vorn
