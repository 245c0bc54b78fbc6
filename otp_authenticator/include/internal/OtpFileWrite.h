// The writing of the authenticator's counter and session files (see
// OtpAuthenticator.h): a new file beside the old one, synced and renamed
// over it; when no such file can be made or written, or the old owner and
// group cannot be given to it, the old file is rewritten in place in an
// order that leaves no hole, and in a counter file no wrong key or lower
// counter, at any byte. Any thread; no state kept.
// Shared between OtpFileWrite.cpp, OtpAuthenticator.cpp and their tests;
// not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {
namespace otp_file {

// One step of an in-place rewrite: cut the file to `at` bytes, or write
// `byte` at offset `at`.
struct InPlaceStep {
    enum Kind { CUT, BYTE } kind;
    size_t at;
    char byte;
};

// The steps that turn a file holding `old_text` into one holding
// `new_text`: when the new text is shorter the length is cut first (never
// to zero), then the bytes that differ are written first to last, so that
// the file never has a hole.
std::vector<InPlaceStep> in_place_steps(const std::string& old_text, const std::string& new_text);

// Carries out `steps` on the open file `fd`, stopping at the first that
// fails (errno tells why); true when all were done.
bool apply_in_place_steps(int fd, const std::vector<InPlaceStep>& steps);

// The steps of an in-place rewrite of `old_text` into `new_text`.
typedef std::vector<InPlaceStep> (*InPlacePlan)(const std::string& old_text,
                                                const std::string& new_text);

// For a counter file: `new_text` (key, line feed, counter) with what the
// old file's reader skips kept when its key is the same (a carriage return
// before the line feed, white space or a plus sign before a counter that is
// not negative, its leading zeros as its width, whatever follows its
// digits), so that only the counter's digits (and a minus sign) move. The
// reader takes both texts alike.
std::string counter_text_in_place(const std::string& old_text, const std::string& new_text);

// The counter a reader takes from the text after the key's line feed:
// white space, a sign and the decimal digits up to the first other byte
// (what follows is ignored); 0 when no number starts there, the nearest
// bound past the signed 64-bit range.
int64_t counter_value(const char* counter_text);

// The steps that turn the counter file `old_text` into
// counter_text_in_place(old_text, new_text) so that a write stopped after
// any step reads, to the reader, the old key with a counter no lower than
// the old one, the new key with one no lower than the new one, or, where
// neither can be kept, no counter file; never a key of neither or a counter
// lower than both. With the same key line and a new counter no lower, the
// key stays whole and the counter no lower than the old one, whatever
// texts the reader accepted (09 to 100 passes through 090 and 190, -1 to
// 100 through 11 and 10, 1 to " 2" through 12). Where no order of the
// changed bytes does, bytes of neither text go between: nines that join
// the old number when it is above 0 ("   5" to "12 " passes through " 95",
// 995, 195 and 125), else a 0 in front that no negative number reads
// through (" -1 " to "-1 9" through "0-1 ", "011 ", "01  " and "01 9"). A
// new key given with one CR more before the line feed is the same key to
// the reader: "K\n5" to "K\r\n6" passes through "K\n\n6". A key the
// reader takes differently, an old file it does not take, or a lower
// counter that the plain order would pass below, goes through a file with a
// line feed first (an empty key: no counter file to the reader), the other
// bytes written first to last behind it and its first byte last. Planning
// takes time near linear in the texts' length.
std::vector<InPlaceStep> counter_in_place_steps(const std::string& old_text,
                                                const std::string& new_text);

// Replaces the file at `path` (its symbolic links followed) with `content`,
// as described above; a file that did not exist is created owner-only
// (0600), one that did keeps its mode, owner and group. An in-place rewrite
// takes the steps of `plan` (in_place_steps when null). False, with an
// ERROR line, when neither way wrote it.
bool write_private_file(const std::string& path, const std::string& content,
                        InPlacePlan plan = nullptr);

}  // namespace otp_file
}  // namespace vorn
