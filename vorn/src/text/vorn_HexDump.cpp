// vorn_HexDump: hex and character dumps of byte buffers to streams and C
// FILEs, with regular-expression highlighting on streams.
//
// Owns: the compiled-pattern cache `re_map` (pattern address -> compiled
// POSIX pattern), guarded by its own leaf mutex because any thread may dump
// with highlighting; entries live until exit.
// Threads: any. Must not: log, or take any other lock while holding the
// cache mutex.
#include "vorn/text/vorn_HexDump.h"

#include <regex.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vorn/sys/vorn_Lockable.h"
#include "vorn/text/internal/vorn_HexDumpLines.h"

namespace vorn {

namespace {

typedef std::vector<std::pair<size_t, size_t>> Ranges;  // half-open [start, end)

// Compiled patterns by the address of their text. The compiled patterns are
// copied out by value (regexec only reads them) and never freed.
struct RegexCache {
    Lock lock;
    std::map<const char*, re_pattern_buffer> re_map;
};

RegexCache& regex_cache() {
    // Never destroyed: a thread may still dump while the process exits, and
    // the compiled patterns stay reachable rather than leaked.
    static RegexCache* const cache = new RegexCache;
    return *cache;
}

// Looks the pattern up by address, compiling and storing it on a miss.
// Reports a pattern that does not compile on standard error.
bool compile_regex(const char* pattern, regex_t* out) {
    RegexCache& cache = regex_cache();
    ScopedLock<Lock> guard(cache.lock);
    auto it = cache.re_map.find(pattern);
    if (it != cache.re_map.end()) {
        *out = it->second;
        return true;
    }
    regex_t re;
    int status = regcomp(&re, pattern, 0);
    if (status != 0) {
        char err[2000];
        regerror(status, &re, err, sizeof(err));
        std::cerr << "Error: Couldn't compile regex: " << pattern << ". Status: " << err << "\n";
        return false;
    }
    cache.re_map.emplace(pattern, re);
    *out = re;
    return true;
}

// Ranges of the dumped bytes that the pattern matches. The text searched ends
// at the first zero byte; overlapping or touching matches are merged, and a
// zero-width match past the search start opens no range.
Ranges highlight_ranges(const unsigned char* buff, size_t len, const char* pattern) {
    Ranges ranges;
    regex_t re;
    if (!compile_regex(pattern, &re)) return ranges;
    const std::string text(reinterpret_cast<const char*>(buff), len);
    size_t start = 0;
    int eflags = 0;
    while (start < len) {
        regmatch_t m;
        if (regexec(&re, text.c_str() + start, 1, &m, eflags) != 0) break;
        if (m.rm_eo <= 0) {
            std::cerr << "Error: match of 0 length. Please check the regex: " << pattern << "\n";
            break;
        }
        const size_t mstart = start + static_cast<size_t>(m.rm_so);
        const size_t mend = start + static_cast<size_t>(m.rm_eo);
        if (!ranges.empty() && mstart <= ranges.back().second)
            ranges.back().second = std::max(ranges.back().second, mend);
        else if (mend > mstart)  // a zero-width match (at "$", say) covers no byte
            ranges.emplace_back(mstart, mend);
        start = mend;
        eflags = REG_NOTBOL;
    }
    return ranges;
}

template <typename CharT>
std::basic_ostream<CharT>& hex_dump_os_impl(std::basic_ostream<CharT>& os, const hex_dump& hd) {
    typedef std::basic_string<CharT> String;
    static const String START_HIGHLIGHT_TAG = [] {
        const char* t = "\033[1;31m";
        return String(t, t + 7);
    }();
    static const String END_HIGHLIGHT_TAG = [] {
        const char* t = "\033[0m";
        return String(t, t + 4);
    }();

    const size_t len = std::min(hd.size, hd.max_size);
    Ranges ranges;
    if (hd.highlight_str != nullptr && hd.highlight_str[0] != '\0')
        ranges = highlight_ranges(hd.buff, len, hd.highlight_str);

    const std::ios_base::fmtflags old_flags = os.flags();
    const CharT old_fill = os.fill();
    const std::streamsize old_width = os.width(0);
    os.setf(std::ios_base::hex, std::ios_base::basefield);
    os.unsetf(std::ios_base::showbase);
    os.fill(os.widen('0'));

    if (hd.begin_addr == 0) os << os.widen('\n');

    String chars;
    chars.reserve(80);
    size_t ri = 0;          // next range to open or the open one
    bool in_range = false;  // a range is open at the current byte
    for (size_t line = 0; line < len; line += 16) {
        const size_t n = std::min<size_t>(16, len - line);
        chars.clear();
        os.width(4);
        os << static_cast<uint32_t>(hd.begin_addr + line);
        os << "    ";
        if (in_range) {  // continued from the previous line
            os << START_HIGHLIGHT_TAG;
            chars += START_HIGHLIGHT_TAG;
        }
        for (size_t j = 0; j < n; ++j) {
            const size_t pos = line + j;
            if (in_range && pos == ranges[ri].second) {
                in_range = false;
                ++ri;
                os << END_HIGHLIGHT_TAG;
                chars += END_HIGHLIGHT_TAG;
            }
            if (!in_range && ri < ranges.size() && pos == ranges[ri].first) {
                in_range = true;
                os << START_HIGHLIGHT_TAG;
                chars += START_HIGHLIGHT_TAG;
            }
            const unsigned char b = hd.buff[pos];
            os.width(2);
            os << static_cast<unsigned int>(b);
            os << ' ';
            if (j == 7) os << ' ';
            chars += static_cast<CharT>(std::isprint(b) ? b : '.');
        }
        if (in_range) {
            // Tags never span a line: close here, reopen on the next line
            // unless the range ends right at this line's end.
            os << END_HIGHLIGHT_TAG;
            chars += END_HIGHLIGHT_TAG;
            if (ranges[ri].second <= line + n) {
                in_range = false;
                ++ri;
            }
        }
        if (n < 16) {
            if (n <= 7) os << ' ';
            for (size_t j = n; j < 16; ++j) {
                os << "   ";
                chars += static_cast<CharT>(' ');
            }
        }
        os << "  |" << chars << "|\n";
    }

    os.flags(old_flags);
    os.fill(old_fill);
    os.width(old_width);
    os.flush();
    return os;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const hex_dump& hd) { return hex_dump_os_impl(os, hd); }

std::wostream& operator<<(std::wostream& os, const hex_dump& hd) {
    return hex_dump_os_impl(os, hd);
}

int hexdump_file(const void* buff, int size, int start, FILE* fp) {
    const unsigned char* p = static_cast<const unsigned char*>(buff);
    char chars[17];
    detail::for_each_dump_line(size, 0, [&](std::int64_t line, int n) {
        fprintf(fp, "%.4x    ", static_cast<unsigned int>(start) + static_cast<unsigned int>(line));
        for (int j = 0; j < n; ++j) {
            const unsigned char b = p[line + j];
            fprintf(fp, "%.2x ", b);
            if (j == 7) fputc(' ', fp);
            chars[j] = std::isprint(b) ? static_cast<char>(b) : '.';
        }
        if (n < 16) {
            if (n <= 7) fputc(' ', fp);
            for (int j = n; j < 16; ++j) {
                fputs("   ", fp);
                chars[j] = ' ';
            }
        }
        chars[16] = '\0';
        fprintf(fp, "  |%s|\n", chars);
    });
    return fflush(fp);
}

}  // namespace vorn
