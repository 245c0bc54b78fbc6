// The hex dump: exact line layout, caps and offsets, highlighting, the
// pattern cache under concurrent use, and the FILE writer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorn/text/internal/vorn_HexDumpLines.h"
#include "vorn/text/vorn_HexDump.h"

namespace {

// The tests compare hex dumps with text built by hand, character for character, so a change of one
// space in the layout fails them. The stream form goes through dump(), the FILE form through
// file_dump(), and the two are checked against each other. S and E are the terminal sequences for
// bold red and for reset that surround highlighted bytes, in both the hex and the text column.
// Patterns are kept as static pointers, since the highlighting code caches by pattern address and
// a literal keeps its address and text for the whole run.
const std::string S = "\033[1;31m";
const std::string E = "\033[0m";

// begin is the offset printed for the first byte, not an index into bytes; the dump starts at the
// first byte whatever begin is.
std::string dump(const std::string& bytes, size_t begin = 0, size_t max = 0xFFFFFFFFu,
                 const char* pattern = "") {
    std::ostringstream os;
    os << vorn::hex_dump(bytes.data(), bytes.size(), begin, max, pattern);
    return os.str();
}

// Consecutive byte values make a misplaced column visible: seq(0x30, 16) is "0123456789:;<=>?".
std::string seq(int from, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += static_cast<char>(from + i);
    return s;
}

// One row of the layout table. A begin of 0 puts a line feed before the first line, any other
// begin does not, and max limits how many bytes are shown.
struct LayoutCase {
    const char* name;
    std::string bytes;
    size_t begin;
    size_t max;
    std::string expected;
};

TEST(vorn_HexDump, LayoutTable) {
    const std::string full_30 =
        "30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f   |0123456789:;<=>?|\n";
    // Each missing byte is filled with three spaces, plus one for the middle gap if it was not yet
    // written and two before the bar. Three bytes leave 1 + 13 * 3 + 2 = 42; eight bytes have
    // already written the gap, so 8 * 3 + 2 remain.
    const std::vector<LayoutCase> cases = {
        {"three bytes", "ABC", 0, 0xFFFFFFFFu,
         "\n0000    41 42 43 " + std::string(42, ' ') + "|ABC" + std::string(13, ' ') + "|\n"},
        {"full line continued at 0x10", seq(0x30, 16), 0x10, 0xFFFFFFFFu, "0010    " + full_30},
        {"sixteen bytes from 0", seq(0x30, 16), 0, 0xFFFFFFFFu, "\n0000    " + full_30},
        {"seventeen bytes", seq(0x30, 17), 0, 0xFFFFFFFFu,
         "\n0000    " + full_30 + "0010    40 " + std::string(1 + 15 * 3 + 2, ' ') + "|@" +
             std::string(15, ' ') + "|\n"},
        {"eight bytes: no missing gap", seq(0x41, 8), 0, 0xFFFFFFFFu,
         "\n0000    41 42 43 44 45 46 47 48  " + std::string(8 * 3 + 2, ' ') + "|ABCDEFGH" +
             std::string(8, ' ') + "|\n"},
        {"max_size cuts", "ABCDEFGHIJ", 0, 3,
         "\n0000    41 42 43 " + std::string(42, ' ') + "|ABC" + std::string(13, ' ') + "|\n"},
        {"non-printable bytes", std::string("\x00\x7f\xff\n", 4), 0, 0xFFFFFFFFu,
         "\n0000    00 7f ff 0a " + std::string(1 + 12 * 3 + 2, ' ') + "|...." +
             std::string(12, ' ') + "|\n"},
        {"offset wider than four digits", "A", 0x12340, 0xFFFFFFFFu,
         "12340    41 " + std::string(1 + 15 * 3 + 2, ' ') + "|A" + std::string(15, ' ') + "|\n"},
        {"offset keeps the low 32 bits", "A", 0x100000010ull, 0xFFFFFFFFu,
         "0010    41 " + std::string(1 + 15 * 3 + 2, ' ') + "|A" + std::string(15, ' ') + "|\n"},
        {"empty from 0: only the line feed", "", 0, 0xFFFFFFFFu, "\n"},
        {"empty continued: nothing", "", 7, 0xFFFFFFFFu, ""},
    };
    for (const LayoutCase& c : cases)
        EXPECT_EQ(dump(c.bytes, c.begin, c.max), c.expected) << c.name;
}

TEST(vorn_HexDump, FullLineIs77CharactersAndStreamStateIsRestored) {
    const std::string line = dump(seq(0x30, 16), 0x10);
    // Offset and spaces take 8, sixteen bytes 48, the middle gap 1, the space before the bar 2,
    // and the text with its bars 18: 77 in all.
    EXPECT_EQ(line.size(), 78u);  // 77 and the line feed

    std::ostringstream os;
    os << std::uppercase << std::setfill('*');
    os << vorn::hex_dump("J", 1, 0x10);
    // Shows the restored state: a stream still in hex would print FF here, and a lost fill
    // character would pad with a space.
    os << std::setw(4) << 255;
    // Upper case stays on during the dump; base and fill come back after it.
    EXPECT_EQ(os.str(), "0010    4A " + std::string(1 + 15 * 3 + 2, ' ') + "|J" +
                            std::string(15, ' ') + "|\n" + "*255");
}

TEST(vorn_HexDump, WideFormWritesTheSameText) {
    const std::string bytes = seq(0x20, 20);
    static const char* const pattern = "012";
    std::wostringstream wos;
    wos << vorn::hex_dump(bytes.data(), bytes.size(), 0, 0xFFFFFFFFu, pattern);
    const std::string narrow = dump(bytes, 0, 0xFFFFFFFFu, pattern);
    // The narrow text is plain ASCII, so widening it one character at a time gives the right wide
    // text.
    EXPECT_EQ(wos.str(), std::wstring(narrow.begin(), narrow.end()));
    // Makes sure a highlight was really written; otherwise two plain dumps would also compare
    // equal.
    EXPECT_NE(narrow.find(S), std::string::npos);
}

TEST(vorn_HexDump, HighlightAcrossALineIsClosedAndReopened) {
    const std::string bytes = "0123456789abcdefghijklmnopqrstuv";  // bytes 14..17 are "efgh"
    static const char* const pattern = "efgh";
    // The match covers offsets 14 to 17, two on each line. Each line closes its own highlight
    // before the padding and the bar, so the colour never runs into the frame or the next offset.
    const std::string expected =
        "\n0000    30 31 32 33 34 35 36 37  38 39 61 62 63 64 " + S + "65 66 " + E +
        "  |0123456789abcd" + S + "ef" + E + "|\n" + "0010    " + S + "67 68 " + E +
        "69 6a 6b 6c 6d 6e  6f 70 71 72 73 74 75 76   |" + S + "gh" + E + "ijklmnopqrstuv|\n";
    EXPECT_EQ(dump(bytes, 0, 0xFFFFFFFFu, pattern), expected);
}

TEST(vorn_HexDump, HighlightEndingAtLineEndOrOnShortLine) {
    // These are bytes 12 to 15, so the match ends exactly where the line does, and the second line
    // must not reopen the highlight.
    static const char* const at_boundary = "cdef";
    const std::string bytes = "0123456789abcdefghij";
    EXPECT_EQ(dump(bytes, 0, 0xFFFFFFFFu, at_boundary),
              "\n0000    30 31 32 33 34 35 36 37  38 39 61 62 " + S + "63 64 65 66 " + E +
                  "  |0123456789ab" + S + "cdef" + E + "|\n" + "0010    67 68 69 6a " +
                  std::string(1 + 12 * 3 + 2, ' ') + "|ghij" + std::string(12, ' ') + "|\n");

    // Closed before the filler of a short last line.
    static const char* const tail = "XYZ";
    EXPECT_EQ(dump("abXYZ", 0, 0xFFFFFFFFu, tail),
              "\n0000    61 62 " + S + "58 59 5a " + E + std::string(1 + 11 * 3 + 2, ' ') + "|ab" +
                  S + "XYZ" + E + std::string(11, ' ') + "|\n");
}

TEST(vorn_HexDump, AdjacentMatchesMergeAndSearchStopsAtZeroByte) {
    static const char* const pattern = "a";
    // "aa" gives [0,1) and [1,2), merged into one range; the "a" after the
    // zero byte is never searched.
    const std::string bytes("aab\0a", 5);
    EXPECT_EQ(dump(bytes, 0, 0xFFFFFFFFu, pattern),
              "\n0000    " + S + "61 61 " + E + "62 00 61 " + std::string(1 + 11 * 3 + 2, ' ') +
                  "|" + S + "aa" + E + "b.a" + std::string(11, ' ') + "|\n");
}

TEST(vorn_HexDump, PatternErrorsGoToStandardErrorAndDumpStaysPlain) {
    static const char* const empty_match = "x*";
    // In POSIX basic syntax \{ opens a repeat count, and this one is never closed, so compiling
    // fails.
    static const char* const broken = "a\\{1";
    // Taken before the first capture as the reference: an unusable pattern must give the same
    // bytes as no highlighting.
    const std::string plain = dump("abc");

    testing::internal::CaptureStderr();
    EXPECT_EQ(dump("abc", 0, 0xFFFFFFFFu, empty_match), plain);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: match of 0 length. Please check the regex: x*\n");

    // Zero-width matches after the first byte ("$" at the zero byte, then an
    // empty match at the search start) highlight no byte.
    static const char* const at_end = "$";
    const std::string with_zero("ab\0cd", 5);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dump(with_zero, 0, 0xFFFFFFFFu, at_end), dump(with_zero));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: match of 0 length. Please check the regex: $\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(dump("abc", 0, 0xFFFFFFFFu, broken), plain);
    const std::string err = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The status after it is left open because it depends on the regex library.
    EXPECT_EQ(err.rfind("Error: Couldn't compile regex: a\\{1. Status: ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
}

TEST(vorn_HexDump, ConcurrentHighlightedDumpsShareTheCache) {
    // Distinct pattern addresses make every thread insert into the cache.
    static const char* const patterns[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    const std::string bytes = "abcdefgh";
    // Sized before the threads start, so the vector never reallocates under them. Thread t writes
    // only slots t * 50 to t * 50 + 49, which is why no lock is needed: t = 2, i = 3 fills slot
    // 103 using pattern "f".
    std::vector<std::string> results(8 * 50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop changes it while threads run; the rest is shared by
        // reference and outlives them through the join below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                results[t * 50 + i] = dump(bytes, 0, 0xFFFFFFFFu, patterns[(t + i) % 8]);
        });
    }
    // The results may be read only after every thread has finished.
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(results[t * 50 + i], dump(bytes, 0, 0xFFFFFFFFu, patterns[(t + i) % 8]));
}

// The memory stream sets buf and len reliably only on a flush or close, so the order is close,
// copy, free. The buffer belongs to the caller and is released here.
std::string file_dump(const char* bytes, int size, int start, int* rc) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* fp = open_memstream(&buf, &len);
    *rc = vorn::hexdump_file(bytes, size, start, fp);
    fclose(fp);
    std::string out(buf, len);
    free(buf);
    return out;
}

std::string file_dump(const std::string& bytes, int start, int* rc) {
    return file_dump(bytes.data(), static_cast<int>(bytes.size()), start, rc);
}

TEST(vorn_HexDump, FileWriterHasTheSameLayout) {
    int rc = -1;
    EXPECT_EQ(file_dump("ABC", 0, &rc),
              "0000    41 42 43 " + std::string(42, ' ') + "|ABC" + std::string(13, ' ') + "|\n");
    EXPECT_EQ(rc, 0);
    // The sizes lie around the middle gap and the line end, and 40 gives two full lines and a
    // half. The offset is 0x20 because at 0 the stream form adds a leading line feed that the file
    // writer does not.
    for (int n : {1, 7, 8, 15, 16, 17, 40}) {
        const std::string bytes = seq(0x28, n);
        EXPECT_EQ(file_dump(bytes, 0x20, &rc), dump(bytes, 0x20)) << n;
    }
    // A size that is not positive writes nothing and still succeeds. INT_MIN is included because
    // negating it or subtracting from it would overflow an int.
    for (const int size : {0, -1, INT_MIN}) {
        rc = -1;
        EXPECT_EQ(file_dump("ABC", size, 0, &rc), "") << size;
        EXPECT_EQ(rc, 0);
    }
}

// The writer's steps for sizes at the top of the int range, from the last
// full line on (checked on the steps alone, without a buffer that large):
// that line, then the rest, and no step past the end.
TEST(vorn_HexDump, FileWriterStepsUpToIntMax) {
    typedef std::vector<std::pair<std::int64_t, int>> Lines;
    // This is 2147483616, a multiple of 16. The next line starts at INT_MAX - 15, and one more
    // step would reach 2^31, which no int can hold; hence the 64-bit offsets.
    const int last_full = INT_MAX - 31;
    for (int rest = 0; rest < 16; ++rest) {
        // With rest 0 the data ends exactly with the last full line and no further step may
        // follow; with rest 15 the size is INT_MAX itself.
        const int size = INT_MAX - 15 + rest;
        Lines lines;
        vorn::detail::for_each_dump_line(
            size, last_full, [&](std::int64_t at, int n) { lines.emplace_back(at, n); });
        Lines expected{{last_full, 16}};
        if (rest > 0) expected.emplace_back(std::int64_t{last_full} + 16, rest);
        EXPECT_EQ(lines, expected) << size;
    }
}

}  // namespace
