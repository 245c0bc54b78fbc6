// The writing of the counter and session files (see internal/OtpFileWrite.h):
// a new file renamed over the old one, or the old one rewritten in place.
// Touches only the file it is given and the folder it lies in.
#include "internal/OtpFileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "vorn/log/vorn_Logger.h"

namespace vorn {
namespace otp_file {

namespace {

// Writes all of `content` to `fd`.
bool write_all(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The whole content of the open file `fd`, read from its start.
bool read_all(int fd, std::string& out) {
    out.clear();
    char piece[4096];
    for (;;) {
        const ssize_t n = ::pread(fd, piece, sizeof piece, static_cast<off_t>(out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(piece, static_cast<size_t>(n));
    }
}

// Flushes the folder that holds `path`, so that a rename in it survives a
// crash. Best effort: some file systems refuse to sync a folder.
void sync_folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The file `path` names once its symbolic links are followed (a relative
// target counts from its link's folder); `path` itself when it is no link.
// A missing target is given as it is: the write creates it, as opening the
// link for writing would. Empty past 40 links (a loop).
std::string follow_links(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(at.c_str(), &target[0], target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) return at;
        target.resize(static_cast<size_t>(n));
        const size_t slash = at.rfind('/');
        at = target[0] == '/' || slash == std::string::npos ? target
                                                            : at.substr(0, slash + 1) + target;
    }
    return std::string();
}

// The first step of a write that failed and its error; later failures are
// not noted.
struct FirstFailure {
    const char* step = nullptr;
    int err = 0;
    void note(const char* what) {
        if (step != nullptr) return;
        step = what;
        err = errno;
    }
};

// Errors of a new file that the old file's own bytes may still overcome: a
// folder the process may not write, a full disk or quota.
bool no_room_for_new_file(int err) {
    return err == EACCES || err == EPERM || err == ENOSPC || err == EDQUOT;
}

// Rewrites the file at `path` itself (created owner-only when missing) by
// in_place_steps, then flushes it to disk.
bool write_in_place(const std::string& path, const std::string& content, InPlacePlan plan) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int e = errno;
        VORN_ERROR("Unable to open " << path << ": " << std::strerror(e));
        return false;
    }
    FirstFailure failure;
    std::string old_text;
    if (!read_all(fd, old_text)) failure.note("read");
    if (failure.step == nullptr &&
        !apply_in_place_steps(fd, (plan != nullptr ? plan : in_place_steps)(old_text, content)))
        failure.note("write");
    if (failure.step == nullptr && ::fsync(fd) != 0) failure.note("sync");
    if (::close(fd) != 0) failure.note("close");
    if (failure.step != nullptr) {
        VORN_ERROR("Unable to " << failure.step << " " << path << ": "
                                << std::strerror(failure.err));
        return false;
    }
    return true;
}

// Where the number of a counter text lies: white space, a sign, digits and
// whatever follows them (the reader ignores it).
struct CounterParts {
    size_t sign = 0, digits = 0, rest = 0;  // offsets of the three pieces
    bool number = false;                    // digits found
};

// The white space the reader skips before a number.
const char kSpace[] = " \t\r\n\v\f";

CounterParts counter_parts(const std::string& text) {
    CounterParts p;
    p.sign = std::min(text.find_first_not_of(kSpace), text.size());
    p.digits =
        p.sign < text.size() && (text[p.sign] == '+' || text[p.sign] == '-') ? p.sign + 1 : p.sign;
    p.rest = std::min(text.find_first_not_of("0123456789", p.digits), text.size());
    p.number = p.rest > p.digits;
    return p;
}

// Appends the writes that put `new_text`'s bytes at [from, to) where the
// old text differs or ends, first to last or last to first.
void write_range(std::vector<InPlaceStep>& steps, const std::string& old_text,
                 const std::string& new_text, size_t from, size_t to, bool last_first) {
    for (size_t k = from; k < to; ++k) {
        const size_t at = last_first ? to - 1 - (k - from) : k;
        if (at >= old_text.size() || old_text[at] != new_text[at])
            steps.push_back({InPlaceStep::BYTE, at, new_text[at]});
    }
}

}  // namespace

std::vector<InPlaceStep> in_place_steps(const std::string& old_text, const std::string& new_text) {
    std::vector<InPlaceStep> steps;
    if (new_text.size() < old_text.size()) steps.push_back({InPlaceStep::CUT, new_text.size(), 0});
    write_range(steps, old_text, new_text, 0, new_text.size(), false);
    return steps;
}

std::string counter_text_in_place(const std::string& old_text, const std::string& new_text) {
    const size_t old_lf = old_text.find('\n');
    const size_t new_lf = new_text.find('\n');
    if (old_lf == std::string::npos || new_lf == std::string::npos) return new_text;
    // The old key line is kept where the new line's bytes are the key the
    // reader takes from it and from the new line alike (one trailing CR is
    // not the key's: "K\r\r" gives "K\r", where "K\r" gives "K").
    const size_t old_key_size = old_lf > 0 && old_text[old_lf - 1] == '\r' ? old_lf - 1 : old_lf;
    const bool new_line_cr = new_lf > 0 && new_text[new_lf - 1] == '\r';
    if (new_line_cr || old_key_size != new_lf ||
        old_text.compare(0, new_lf, new_text, 0, new_lf) != 0)
        return new_text;
    // Around the old number stays what the reader skips: white space and a
    // plus sign (kept for a counter that is not negative) before it, its
    // leading zeros (the width), and whatever follows it.
    const std::string old_counter = old_text.substr(old_lf + 1);
    const std::string counter = new_text.substr(new_lf + 1);
    const CounterParts o = counter_parts(old_counter);
    const CounterParts n = counter_parts(counter);
    // The old key line stays as it is (a CR LF one too): a step that cut it
    // to "KEY\r\n" would leave a file the reader refuses.
    if (!o.number || n.sign != 0 || n.rest != counter.size() || !n.number)
        return old_text.substr(0, old_lf + 1) + counter;
    // A minus sign for a negative counter; a plus sign only where the old
    // number had one, so that the digits start where the old ones did.
    const bool negative = n.digits > n.sign && counter[n.sign] == '-';
    const bool old_plus = o.digits > o.sign && old_counter[o.sign] == '+';
    const std::string sign = negative ? "-" : old_plus ? "+" : "";
    std::string digits = counter.substr(n.digits);
    const size_t width = o.rest - o.digits;
    if (old_counter[o.digits] == '0' && digits.size() < width)
        digits.insert(0, width - digits.size(), '0');
    return old_text.substr(0, old_lf + 1) + old_counter.substr(0, o.sign) + sign + digits +
           old_counter.substr(o.rest);
}

namespace {

// The order for a counter whose number starts where the old one's does,
// each step proven against the reader (white space, a sign, digits up to
// the first other byte):
// - A negative number that turns 0 or more: its sign is overwritten first
//   (by the new number's first byte), after which the file reads 0 or
//   more whatever else is written.
// - Two numbers not below 0 whose digits start at the same place: first the
//   bytes from the end of the old digits on (appended digits only make the
//   number longer, so larger); then the old digits' places, first to last
//   when the digits there now read lower than the new ones, last to first
//   when higher, so that no step reads below the lower of the two.
// - Two negative numbers with the same sign place, the new one no lower:
//   digits first to last when as many (the magnitude only shrinks); with
//   fewer digits, the old number is first ended where the new one ends
//   (fewer digits, a smaller magnitude), then the rest, then the length.
// - Anything else: in_place_steps, which counter_in_place_steps checks.
// The key line is the same in the first three.
std::vector<InPlaceStep> same_place_steps(const std::string& old_text, const std::string& target) {
    const size_t lf = old_text.find('\n');
    if (lf == std::string::npos || target.size() <= lf ||
        target.compare(0, lf + 1, old_text, 0, lf + 1) != 0)
        return in_place_steps(old_text, target);
    const size_t base = lf + 1;
    const std::string old_counter = old_text.substr(base);
    const std::string counter = target.substr(base);
    const CounterParts o = counter_parts(old_counter);
    const CounterParts n = counter_parts(counter);
    // What the reader takes from each.
    if (!o.number || !n.number || o.sign != n.sign ||
        counter_value(counter.c_str()) < counter_value(old_counter.c_str()))
        return in_place_steps(old_text, target);
    const bool old_negative = old_counter[o.sign] == '-';
    const bool negative = counter[n.sign] == '-';
    const size_t end = target.size();
    std::vector<InPlaceStep> steps;
    if (old_negative && !negative) {
        const size_t at = base + o.sign;
        write_range(steps, old_text, target, at, at + 1, false);
        write_range(steps, old_text, target, base, at, false);
        write_range(steps, old_text, target, at + 1, end, false);
        if (end < old_text.size()) steps.push_back({InPlaceStep::CUT, end, 0});
        return steps;
    }
    const size_t digits = base + o.digits;
    const size_t old_end = base + o.rest;
    const size_t new_end = base + n.rest;
    if (o.digits != n.digits || old_negative != negative ||
        (negative ? new_end > old_end : new_end < old_end))
        return in_place_steps(old_text, target);
    // White space for white space before the number: read alike at any time.
    write_range(steps, old_text, target, base, base + o.sign, false);
    if (!negative) {
        write_range(steps, old_text, target, old_end, end, false);
        // The digits as they now stand against the new ones, as long.
        const std::string now =
            old_text.substr(digits, old_end - digits) + target.substr(old_end, new_end - old_end);
        write_range(steps, old_text, target, digits, old_end,
                    now > target.substr(digits, new_end - digits));
        return steps;
    }
    // Negative, the new magnitude no larger: with fewer digits the old
    // number ends first where the new one does (a byte that is no digit,
    // or the end of the file).
    const bool shorter = new_end < old_end;
    const bool cut_first = shorter && new_end == end;
    if (cut_first) steps.push_back({InPlaceStep::CUT, end, 0});
    if (shorter && !cut_first) write_range(steps, old_text, target, new_end, new_end + 1, false);
    write_range(steps, old_text, target, digits, new_end, false);
    write_range(steps, old_text, target, shorter ? new_end + 1 : new_end, end, false);
    if (end < old_text.size() && !cut_first) steps.push_back({InPlaceStep::CUT, end, 0});
    return steps;
}

// A counter file's text that changes a byte or a length at a time, and the
// counter the reader takes from it after `base`, found without reading the
// text again after each change: a tree over the kinds of its bytes (white
// space, sign, zero, other digit, anything else) gives the first byte of
// some kinds from a place on in a number of steps that grows with the
// logarithm of the length, so long runs of blanks, zeros or digits cost no
// more per change. Read again each time, a long counter text made planning
// grow with the square of its length.
class CounterText {
public:
    CounterText(const std::string& text, size_t base) : m_text(text), m_base(base) {
        build(text.size() + 1);
    }
    const std::string& text() const { return m_text; }
    // Writes `byte` at `at`, at most the length (one byte more).
    void write(size_t at, char byte) {
        if (at == m_text.size())
            m_text += byte;
        else
            m_text[at] = byte;
        if (at < m_leaves)
            mark(at, kind_of(byte));
        else
            build(2 * m_leaves);
    }
    void cut(size_t size) {
        for (size_t at = size; at < m_text.size(); ++at) mark(at, 0);
        m_text.resize(std::min(size, m_text.size()));
    }
    // What counter_value() gives for the text from `base` on.
    int64_t value() const {
        const size_t start = first(m_base, SIGN | ZERO | DIGIT | OTHER);
        if (start == std::string::npos) return 0;
        const bool sign = kind_of(m_text[start]) == SIGN;
        const bool negative = m_text[start] == '-';
        const size_t digits = sign ? start + 1 : start;
        const size_t end = std::min(first(digits, SPACE | SIGN | OTHER), m_text.size());
        const size_t lead = std::min(first(digits, SPACE | SIGN | DIGIT | OTHER), end);
        // Past 19 digits (less leading zeros) no number fits: the nearest bound.
        if (end - lead > 19) return negative ? INT64_MIN : INT64_MAX;
        return counter_value(
            (std::string(negative ? "-" : "") + m_text.substr(lead, end - lead)).c_str());
    }

private:
    enum : uint8_t { SPACE = 1, SIGN = 2, ZERO = 4, DIGIT = 8, OTHER = 16 };
    static uint8_t kind_of(char c) {
        if (c == '0') return ZERO;
        if (c >= '1' && c <= '9') return DIGIT;
        if (c == '+' || c == '-') return SIGN;
        return c != '\0' && std::strchr(kSpace, c) != nullptr ? SPACE : OTHER;
    }
    // A leaf per byte (none past the end), each node the kinds below it.
    void build(size_t room) {
        m_leaves = 1;
        while (m_leaves < room) m_leaves *= 2;
        m_kinds.assign(2 * m_leaves, 0);
        for (size_t at = 0; at < m_text.size(); ++at) m_kinds[m_leaves + at] = kind_of(m_text[at]);
        for (size_t node = m_leaves - 1; node > 0; --node)
            m_kinds[node] = m_kinds[2 * node] | m_kinds[2 * node + 1];
    }
    void mark(size_t at, uint8_t kind) {
        size_t node = m_leaves + at;
        m_kinds[node] = kind;
        for (node /= 2; node > 0; node /= 2) {
            const uint8_t below = m_kinds[2 * node] | m_kinds[2 * node + 1];
            if (m_kinds[node] == below) break;  // nor any node above
            m_kinds[node] = below;
        }
    }
    // The first place from `from` on whose byte is of one of `kinds`; npos
    // when none.
    size_t first(size_t from, uint8_t kinds) const {
        if (from >= m_leaves) return std::string::npos;
        size_t node = m_leaves + from;
        if ((m_kinds[node] & kinds) == 0) {
            // Up to the first right neighbour that holds one, then down to
            // its leftmost such leaf.
            for (;;) {
                if (node == 1) return std::string::npos;
                if (node % 2 == 0 && (m_kinds[node + 1] & kinds) != 0) break;
                node /= 2;
            }
            ++node;
            while (node < m_leaves)
                node = (m_kinds[2 * node] & kinds) != 0 ? 2 * node : 2 * node + 1;
        }
        return node - m_leaves;
    }

    std::string m_text;
    size_t m_base;
    size_t m_leaves = 1;
    std::vector<uint8_t> m_kinds;
};

// Plays in-place steps on a copy of a counter file's text, recording them,
// and notes whether every text it passes through keeps the key line (no
// step before `base`, no cut to it), has no hole and reads a counter of at
// least `floor`.
struct Replay {
    Replay(const std::string& old_text, size_t first, int64_t lowest)
        : now(old_text, first), base(first), floor(lowest) {}
    CounterText now;
    size_t base;    // the first byte after the key's line feed
    int64_t floor;  // the lowest counter a step may read
    bool kept = true;
    std::vector<InPlaceStep> steps;

    const std::string& text() const { return now.text(); }
    void play(const InPlaceStep& step) {
        steps.push_back(step);
        if (!kept) return;
        if (step.at < base ||
            (step.kind == InPlaceStep::CUT ? step.at == base : step.at > text().size())) {
            kept = false;
            return;
        }
        if (step.kind == InPlaceStep::CUT)
            now.cut(step.at);
        else
            now.write(step.at, step.byte);
        kept = now.value() >= floor;
    }
    // Writes `byte` at `at` unless it is there already.
    void put(size_t at, char byte) {
        if (at >= text().size() || text()[at] != byte) play({InPlaceStep::BYTE, at, byte});
    }
    // Writes target[from, to) first to last.
    void put_range(const std::string& target, size_t from, size_t to) {
        for (size_t at = from; at < to; ++at) put(at, target[at]);
    }
    void cut(size_t size) {
        if (size < text().size()) play({InPlaceStep::CUT, size, 0});
    }
    bool reached(const std::string& target) const { return kept && text() == target; }
};

// The bytes of `target` the old text has elsewhere, first to last or last
// to first, and the length (the bytes past the old end, first to last, or
// the cut) before or after them.
void plain_order(Replay& r, const std::string& target, bool length_first, bool last_first) {
    const size_t common = std::min(r.text().size(), target.size());
    const auto length = [&] {
        r.cut(target.size());
        r.put_range(target, common, target.size());
    };
    if (length_first) length();
    for (size_t k = r.base; k < common; ++k) {
        const size_t at = last_first ? common - 1 - (k - r.base) : k;
        r.put(at, target[at]);
    }
    if (!length_first) length();
}

// Every step reads 0 or more (an old counter of 0 or less): the first byte
// after the key line becomes one that no negative number starts with (the
// new one when it is such a byte, else "0") before anything else is
// written, and takes its new value last.
void order_through_no_sign(Replay& r, const std::string& target) {
    const auto starts_no_negative = [](char c) {
        return c == '\0' || (c != '-' && std::strchr(kSpace, c) == nullptr);
    };
    const char first = target[r.base];
    if (!starts_no_negative(r.text()[r.base]))
        r.put(r.base, starts_no_negative(first) ? first : '0');
    r.put_range(target, r.base + 1, target.size());
    r.cut(target.size());
    r.put(r.base, first);
}

// Every step reads no lower than the old counter when that is above 0 and
// the new one no lower: nines join the old number from the left up to the
// key line (each a larger number), then take the places of the old digits
// and what follows them up to the end of the new digits (never smaller);
// the new digits then go in first to last behind nines (no lower than the
// new number), then what follows them and the length, and last the white
// space and plus sign before them, first to last (nines and the new digits
// still read).
void order_through_nines(Replay& r, const std::string& target) {
    const CounterParts o = counter_parts(r.text().substr(r.base));
    const CounterParts n = counter_parts(target.substr(r.base));
    for (size_t at = r.base + o.digits; at-- > r.base;) r.put(at, '9');
    for (size_t at = r.base + o.digits; at < r.base + n.rest; ++at) r.put(at, '9');
    r.put_range(target, r.base + n.digits, target.size());
    r.cut(target.size());
    r.put_range(target, r.base, r.base + n.digits);
}

// Steps that first make the file one the reader takes no key from, a line
// feed at its start (an empty key: refused, without a log line), then
// write every other byte as in_place_steps does, and the first byte last.
// Stopped on the way, the file is the old one, the new one or none the
// reader takes: authenticating then takes the given details and a log-in
// fails ("Failed to read counter file"); never a key of neither or a
// counter lower than both. For a key the reader takes differently, whose
// bytes mixed would read a wrong key ("A...A" to "B...B" passes through
// "BA...A") or the new key with a lower counter ("A...AC\n5" to "A...A\n6"
// through "A...A\n\n", counter 0); for an old file the reader does not
// take; and for a lower counter the plain order would pass below.
std::vector<InPlaceStep> through_no_counter_file(const std::string& old_text,
                                                 const std::string& target) {
    if (target.empty()) return in_place_steps(old_text, target);
    std::vector<InPlaceStep> steps;
    if (old_text.empty() || old_text[0] != '\n') steps.push_back({InPlaceStep::BYTE, 0, '\n'});
    if (target.size() < old_text.size()) steps.push_back({InPlaceStep::CUT, target.size(), 0});
    write_range(steps, old_text, target, 1, target.size(), false);
    if (target[0] != '\n') steps.push_back({InPlaceStep::BYTE, 0, target[0]});
    return steps;
}

// The steps from `old_text` to `target` when both have the same key line
// (ending at `base`) and a counter after it: the first order that keeps
// every step readable and no lower: the one for a number in the same place,
// four plain ones, then one through bytes of neither text, which always
// does. A lower new counter keeps in_place_steps where no step of them
// reads lower than it, else goes through no counter file.
std::vector<InPlaceStep> same_key_line_steps(const std::string& old_text, const std::string& target,
                                             size_t base) {
    std::vector<InPlaceStep> steps = same_place_steps(old_text, target);
    const int64_t old_counter = counter_value(old_text.c_str() + base);
    const int64_t new_counter = counter_value(target.c_str() + base);
    if (new_counter < old_counter) {
        Replay lower(old_text, base, new_counter);
        for (const InPlaceStep& step : steps) lower.play(step);
        return lower.reached(target) ? steps : through_no_counter_file(old_text, target);
    }
    const Replay start(old_text, base, old_counter);
    Replay same = start;
    for (const InPlaceStep& step : steps) same.play(step);
    if (same.reached(target)) return steps;
    for (const bool length_first : {true, false}) {
        for (const bool last_first : {false, true}) {
            Replay plain = start;
            plain_order(plain, target, length_first, last_first);
            if (plain.reached(target)) return plain.steps;
        }
    }
    Replay through = start;
    if (old_counter > 0)
        order_through_nines(through, target);
    else
        order_through_no_sign(through, target);
    return through.reached(target) ? through.steps : through_no_counter_file(old_text, target);
}

}  // namespace

int64_t counter_value(const char* counter_text) { return std::strtoll(counter_text, nullptr, 10); }

std::vector<InPlaceStep> counter_in_place_steps(const std::string& old_text,
                                                const std::string& new_text) {
    const std::string target = counter_text_in_place(old_text, new_text);
    // The old file gives a key and a counter (counter_text_in_place keeps
    // its key line when the key is the same).
    const size_t lf = old_text.find('\n');
    const bool old_reads = lf != std::string::npos && lf + 1 < old_text.size() && lf > 0 &&
                           !(lf == 1 && old_text[0] == '\r');
    if (old_reads && target.size() > lf + 1 && target.compare(0, lf + 1, old_text, 0, lf + 1) == 0)
        return same_key_line_steps(old_text, target, lf + 1);
    // A new key given with one CR more before the line feed is the same key
    // to the reader: the counter first goes in behind a second line feed
    // (white space before it, read alike), whose first then becomes the CR.
    if (old_reads && old_text[lf - 1] != '\r' && target.size() > lf + 2 &&
        target.compare(0, lf, old_text, 0, lf) == 0 && target.compare(lf, 2, "\r\n") == 0) {
        std::string between = target;
        between[lf] = '\n';
        std::vector<InPlaceStep> steps = same_key_line_steps(old_text, between, lf + 1);
        steps.push_back({InPlaceStep::BYTE, lf, '\r'});
        return steps;
    }
    return through_no_counter_file(old_text, target);
}

bool apply_in_place_steps(int fd, const std::vector<InPlaceStep>& steps) {
    for (const InPlaceStep& step : steps) {
        if (step.kind == InPlaceStep::CUT) {
            if (::ftruncate(fd, static_cast<off_t>(step.at)) != 0) return false;
            continue;
        }
        ssize_t n;
        do {
            n = ::pwrite(fd, &step.byte, 1, static_cast<off_t>(step.at));
        } while (n < 0 && errno == EINTR);
        if (n != 1) {
            if (n == 0) errno = EIO;
            return false;
        }
    }
    return true;
}

// The bytes normally go to a new file beside the old one that is synced
// and then renamed over it, so a crash leaves either the old file or the
// new one whole, never a cut one: the counter file is the only record of
// which passwords the service has consumed. The new file takes the old
// one's mode, owner and group (a file shared through its group stays
// shared). A symbolic link is written through: the file it leads to is
// replaced (the new file lies beside that one) and the link stays, so every
// holder of the link sees the new counter.
bool write_private_file(const std::string& named, const std::string& content, InPlacePlan plan) {
    const std::string path = follow_links(named);
    if (path.empty()) {
        VORN_ERROR("Unable to follow the links of " << named << ": " << std::strerror(ELOOP));
        return false;
    }
    struct stat old;
    const bool replacing = ::stat(path.c_str(), &old) == 0;
    std::string tmp = path + ".XXXXXX";
    // A name of its own: mkostemp creates the file exclusively.
    const int fd = ::mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        if (no_room_for_new_file(e)) return write_in_place(path, content, plan);
        VORN_ERROR("Unable to create " << tmp << ": " << std::strerror(e) << "; " << path
                                       << " is left as it was");
        return false;
    }
    if (replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return write_in_place(path, content, plan);
    }
    // Later steps are not tried once one failed.
    FirstFailure failure;
    // Whatever the umask; after fchown, which may clear set-id bits.
    if (::fchmod(fd, replacing ? old.st_mode & 07777 : 0600) != 0) failure.note("protect");
    if (failure.step == nullptr && !write_all(fd, content)) failure.note("write");
    if (failure.step == nullptr && ::fsync(fd) != 0) failure.note("sync");
    if (::close(fd) != 0) failure.note("close");
    const bool written = failure.step == nullptr;
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0) failure.note("rename");
    if (failure.step != nullptr) {
        ::unlink(tmp.c_str());
        if (!written && no_room_for_new_file(failure.err))
            return write_in_place(path, content, plan);
        VORN_ERROR("Unable to " << failure.step << " " << tmp << " (" << std::strerror(failure.err)
                                << "); " << path << " is left as it was");
        return false;
    }
    sync_folder_of(path);
    return true;
}

}  // namespace otp_file
}  // namespace vorn
