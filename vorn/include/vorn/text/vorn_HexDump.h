// vorn_HexDump: the hexadecimal and character dump of a byte buffer, as a
// stream manipulator (`hex_dump`, with optional regular-expression
// highlighting) and as a writer to a C FILE (`hexdump_file`).
//
// Owns: the process-wide cache of compiled highlight patterns (keyed by the
// pattern's address, guarded by its own mutex, kept for the whole run) and the two
// highlight tags of each character width.
// Threads: any thread may dump, also concurrently with highlighting.
// Must not: log (the logger and the control bus dump through it), or release
// a cached pattern before exit.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ostream>

namespace vorn {

// Dumps min(size, max_size) bytes at `buff`, 16 to a line. Offsets count on
// from `begin_addr`; a dump from 0 starts with a line feed. `highlight_str`
// is a POSIX basic regular expression whose matches are shown bold red; it
// must live for the whole run (the compiled form is cached by its address).
struct hex_dump {
    hex_dump(const void* buff_, size_t size_, size_t begin_addr_ = 0,
             size_t max_size_ = 0xFFFFFFFFu, const char* highlight_str_ = "")
        : buff(static_cast<const unsigned char*>(buff_)),
          size(size_),
          begin_addr(begin_addr_),
          max_size(max_size_),
          highlight_str(highlight_str_) {}

    const unsigned char* buff;
    size_t size;
    size_t begin_addr;
    size_t max_size;
    const char* highlight_str;
};

std::ostream& operator<<(std::ostream& os, const hex_dump& hd);
std::wostream& operator<<(std::wostream& os, const hex_dump& hd);

// The same line layout to `fp` (no leading line feed, no cap, no highlight),
// offsets counted from `start`. A size of 0 or less writes nothing. Returns
// the result of flushing `fp`.
int hexdump_file(const void* buff, int size, int start, FILE* fp);

}  // namespace vorn
