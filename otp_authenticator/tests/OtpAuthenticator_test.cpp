// The authenticator's local side: login details, counter file and password.
#include "OtpAuthenticator.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "internal/OtpFileWrite.h"
#include "qv_hang_guard.h"
#include "qv_log_capture.h"
#include "qv_test_util.h"

namespace {

const std::string KEY(128, 'a');  // 64 bytes of 0xAA
const std::string OTHER_KEY = std::string(64, '0') + std::string(64, 'F');

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(p.c_str(), &st));
    return st.st_mode & 0777;
}

bool has_line(qv_test::LogCapture& log, const std::string& text) {
    return std::find(log.lines().begin(), log.lines().end(), text) != log.lines().end();
}

vorn::OtpAuthenticator::ConnectionInfo details(const std::string& dir,
                                               const std::string& counter = "7") {
    vorn::OtpAuthenticator::ConnectionInfo info;
    info.user = "ab";
    info.serial = "9";
    info.device_id = "K1";
    info.key = KEY;
    info.counter = counter;
    info.counter_filepath = dir;
    info.machine_account = true;
    return info;
}

// HMAC-SHA-512 of the counter's eight big-endian bytes, by OpenSSL.
std::string reference_otp(const std::string& key_hex, int64_t counter) {
    unsigned char key[64];
    for (int i = 0; i < 64; ++i)
        key[i] = static_cast<unsigned char>(std::stoi(key_hex.substr(2 * i, 2), nullptr, 16));
    unsigned char msg[8];
    for (int i = 0; i < 8; ++i)
        msg[i] = static_cast<unsigned char>(static_cast<uint64_t>(counter) >> (56 - 8 * i));
    unsigned char mac[64];
    unsigned len = 0;
    HMAC(EVP_sha512(), key, 64, msg, 8, mac, &len);
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[mac[i] >> 4];
        out += digits[mac[i] & 15];
    }
    return out;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `write` in a child process whose files may not grow past 16 bytes,
// with SIGXFSZ ignored so that the write fails with EFBIG as on a full disk.
// The child exits 0 when `write` reported failure and an ERROR line named
// `path`.
int exit_status_of_write_under_size_limit(const std::function<bool()>& write,
                                          const std::string& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{16, 16};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        const bool written = write();
        bool logged = false;
        for (const std::string& line : log.lines())
            logged = logged || line.find(path) != std::string::npos;
        ::_exit(!written && logged ? 0 : 1);
    }
    int status = -1;
    EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(OtpAuthenticator, FilesLieInTheGivenDirectoryOrTheWorkingOne) {
    qv_test::TempDir dir;
    vorn::OtpAuthenticator in_dir;
    in_dir.set_connection_info(details(dir.str()), false);
    EXPECT_EQ(dir.str() + "/K1.data", in_dir.counter_filepath());
    EXPECT_EQ(dir.str() + "/K1-Session.data", in_dir.session_filepath());
    EXPECT_EQ(KEY + "\n7", slurp(dir.path() / "K1.data"));

    qv_test::TempDir cwd;
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    vorn::OtpAuthenticator here;
    here.set_connection_info(details(""), false);
    EXPECT_EQ("K1.data", here.counter_filepath());
    EXPECT_EQ("K1-Session.data", here.session_filepath());
    EXPECT_TRUE(std::filesystem::exists(cwd.path() / "K1.data"));
    std::filesystem::current_path(old);
}

// A new file is owner-only; a replaced one keeps the mode it was given.
TEST(OtpAuthenticator, ReplacedCounterFileKeepsItsModeANewOneIsOwnerOnly) {
    qv_test::TempDir dir;
    const auto file = dir.write("K1.data", OTHER_KEY + "\n3");
    ::chmod(file.c_str(), 0640);
    vorn::OtpAuthenticator a;
    a.set_connection_info(details(dir.str()), true);
    EXPECT_EQ(KEY + "\n7", slurp(file));
    EXPECT_EQ(0640u, mode_of(file));
    ASSERT_TRUE(a.write_session_file("tok", "sid", "exp"));
    EXPECT_EQ(0600u, mode_of(dir.path() / "K1-Session.data"));
}

namespace {

// Runs `write` in a child process that runs as user and group 65534 (with
// `extra_group` as a supplementary group when not 0). The child exits 0
// when `write` reported success. Needs root, which the tests run as.
int exit_status_of_write_as_nobody(const std::function<bool()>& write, gid_t extra_group) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const gid_t groups[] = {extra_group};
        if (::setgroups(extra_group != 0 ? 1 : 0, groups) != 0 ||
            ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        ::_exit(write() ? 0 : 1);
    }
    int status = -1;
    EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// A counter file the process may write must take every new counter, also
// in a folder where it can make no file of its own: a counter that is not
// written back makes the next log-in reuse a spent password (401). And a
// file shared through its group stays shared: same mode, owner and group.
TEST(OtpAuthenticator, CounterFileIsUpdatedInAFolderTheProcessCannotWriteAndKeepsItsSharing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the writer as another user";
    qv_test::TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.str().c_str(), 0755));  // the writer may reach the folders
    struct Case {
        const char* name;
        mode_t folder_mode;
        uid_t owner;
        gid_t group;
        mode_t file_mode;
        gid_t writer_group;  // the writer's supplementary group
    };
    const std::vector<Case> cases = {
        // The writer owns the file; the folder is root's and read-only.
        {"read-only folder", 0555, 65534, 65534, 0600, 0},
        // Root's file shared with group 4242, which the writer belongs to.
        {"group-shared file", 0777, 0, 4242, 0660, 4242},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir.path() / c.name;
        std::filesystem::create_directories(folder);
        const auto file = dir.write(std::string(c.name) + "/K1.data", KEY + "\n41");
        ASSERT_EQ(0, ::chown(file.c_str(), c.owner, c.group));
        ASSERT_EQ(0, ::chmod(file.c_str(), c.file_mode));
        ASSERT_EQ(0, ::chmod(folder.c_str(), c.folder_mode));

        EXPECT_EQ(0, exit_status_of_write_as_nobody(
                         [&] {
                             vorn::OtpAuthenticator a;
                             a.set_connection_info(details(folder.string()), false);
                             return a.counter() == 41 && a.write_counter_file(KEY.c_str(), 42);
                         },
                         c.writer_group));
        EXPECT_EQ(KEY + "\n42", slurp(file));
        struct stat st {};
        ASSERT_EQ(0, ::stat(file.c_str(), &st));
        EXPECT_EQ(c.file_mode, st.st_mode & 0777);
        EXPECT_EQ(c.owner, st.st_uid);
        EXPECT_EQ(c.group, st.st_gid);
        EXPECT_EQ(std::vector<std::string>{"K1.data"}, names_in(folder));
        ::chmod(folder.c_str(), 0755);
    }
}

namespace {

// The counters an in-place rewrite must carry over: as long, carrying into
// the tens, one digit more, two digits more, negative ones that get shorter
// and negative ones that turn positive, to one digit more too.
const std::vector<std::pair<int64_t, int64_t>> IN_PLACE_COUNTERS = {
    {41, 42}, {19, 20}, {99, 100}, {9, 100}, {99, 10000}, {-10, -9}, {-1, 0}, {-1, 100}};

// Checks that the counter file read through `reader` holds KEY and a
// counter no lower than `old_counter`; gives the counter read.
int64_t expect_readable_and_not_lower(vorn::OtpAuthenticator& reader, int64_t old_counter) {
    std::string key;
    int64_t counter = INT64_MIN;
    EXPECT_TRUE(reader.read_counter_file(key, counter));
    EXPECT_EQ(KEY, key);
    EXPECT_GE(counter, old_counter);
    return counter;
}

}  // namespace

namespace {

// Puts `old_text` in the counter file of `folder` (under `dir`), gives the
// file to user and group 65534 and makes the folder read-only, so that a
// writer running as that user can only rewrite the file in place; then runs
// `write` so, in a child whose files may not grow past `limit` bytes
// (SIGXFSZ ignored: a write past it fails as on a full disk). Gives the
// child's exit status: `write`'s result, 2 when it could not be set up.
int exit_status_of_in_place_write(qv_test::TempDir& dir, const std::filesystem::path& folder,
                                  const std::string& old_text, size_t limit,
                                  const std::function<int()>& write) {
    ::chmod(folder.c_str(), 0755);
    const auto file = dir.write(folder.lexically_relative(dir.path()) / "K1.data", old_text);
    if (::chown(file.c_str(), 65534, 65534) != 0 || ::chmod(folder.c_str(), 0555) != 0) return 2;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit cap{limit, limit};
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0 ||
            ::setrlimit(RLIMIT_FSIZE, &cap) != 0)
            ::_exit(2);
        ::_exit(write());
    }
    int status = -1;
    EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// When the folder takes no new file the counter file is rewritten in place:
// a write cut short there (a size limit here, a crash alike) must still
// leave the key and a counter no lower than the old one, or the next start
// goes back to the configured counter and replays spent passwords.
TEST(OtpAuthenticator, InPlaceWriteCutShortKeepsTheKeyAndNoLowerCounter) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the writer as another user";
    qv_test::TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.str().c_str(), 0755));
    const auto folder = dir.path() / "ro";
    std::filesystem::create_directories(folder);
    for (const auto& c : IN_PLACE_COUNTERS) {
        const std::string old_text = KEY + "\n" + std::to_string(c.first);
        const std::string new_text = KEY + "\n" + std::to_string(c.second);
        for (size_t limit = 0; limit <= new_text.size(); ++limit) {
            if (limit > 2 && limit + 3 < old_text.size()) limit = old_text.size() - 3;
            SCOPED_TRACE(std::to_string(c.first) + " to " + std::to_string(c.second) +
                         ", files limited to " + std::to_string(limit) + " bytes");
            const int status = exit_status_of_in_place_write(dir, folder, old_text, limit, [&] {
                vorn::OtpAuthenticator a;
                a.set_connection_info(details(folder.string()), false);
                return a.write_counter_file(KEY.c_str(), c.second) ? 0 : 1;
            });
            ASSERT_LT(status, 2);

            vorn::OtpAuthenticator reader;
            reader.set_connection_info(details(folder.string()), false);
            const int64_t read = expect_readable_and_not_lower(reader, c.first);
            if (limit >= new_text.size()) {
                EXPECT_EQ(0, status);
                EXPECT_EQ(c.second, read);
                EXPECT_EQ(new_text, slurp(folder / "K1.data"));
            }
            EXPECT_EQ(std::vector<std::string>{"K1.data"}, names_in(folder));
        }
    }
    ::chmod(folder.c_str(), 0755);
}

// Re-synchronising with a new key (force_input) where the counter file can
// only be rewritten in place, the disk full at any length on the way: the
// write is reported failed and the file reads the old key or no counter
// file, which the next authentication replaces by the given details; never
// the new key with a lower counter ("a...a\n1" for 12), which later log-ins
// would take.
TEST(OtpAuthenticator, KeyChangeInPlaceCutShortIsReportedAndReadsNoLowerCounter) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the writer as another user";
    qv_test::TempDir dir;
    ASSERT_EQ(0, ::chmod(dir.str().c_str(), 0755));
    const auto folder = dir.path() / "ro";
    std::filesystem::create_directories(folder);
    const std::string old_key = KEY.substr(1), path = (folder / "K1.data").string();
    const std::string old_text = old_key + "\n5", new_text = KEY + "\n12";
    for (size_t limit = old_text.size(); limit <= new_text.size(); ++limit) {
        SCOPED_TRACE("files limited to " + std::to_string(limit) + " bytes");
        // Set up first: on a file it cannot read it would write the details.
        vorn::OtpAuthenticator reader;
        reader.set_connection_info(details(folder.string()), true);
        const int status = exit_status_of_in_place_write(dir, folder, old_text, limit, [&] {
            qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
            vorn::OtpAuthenticator a;
            a.set_connection_info(details(folder.string(), "12"), true);
            return has_line(log, "Unable to write to counter file " + path) ? 1 : 0;
        });
        ASSERT_LT(status, 2);
        std::string key;
        int64_t counter = 0;
        if (limit == new_text.size()) {
            EXPECT_EQ(0, status);
            EXPECT_EQ(new_text, slurp(path));
        } else if (reader.read_counter_file(key, counter)) {
            EXPECT_EQ(1, status);
            EXPECT_EQ(old_key, key);
            EXPECT_EQ(5, counter);
        } else {
            EXPECT_EQ(1, status);
            qv_test::LogCapture log;
            vorn::OtpAuthenticator next;
            next.set_connection_info(details(folder.string(), "12"), false);
            EXPECT_TRUE(has_line(log, "No existing counter file found"));
            EXPECT_EQ(new_text, slurp(path));
        }
    }
    ::chmod(folder.c_str(), 0755);
}

// Every step of an in-place rewrite, stopped after it: the key stays whole
// and the counter never reads lower than the old one (09 to 100 must not
// pass through 000, -1 to 100 not through -10); all steps give the new
// counter. Also for a file whose key line ends in CR LF, whose counter has
// a line end after it, a blank, a plus sign or leading zeros before it, or
// other text after it (a file written by hand; the reader ignores what
// follows the number): its own line ends, signs, width and trailing text
// stay, so only the counter's digits move.
namespace {

// Applies each prefix of the in-place steps from `old_text` (counter
// `old_counter`) to KEY with the counter text `new_counter_text` (counter
// `new_counter`) and checks what a reader then sees.
void expect_every_cut_point_readable(qv_test::TempDir& dir, const std::string& old_text,
                                     int64_t old_counter, const std::string& new_counter_text,
                                     int64_t new_counter) {
    const auto file = dir.path() / "K1.data";
    const std::string new_text = KEY + "\n" + new_counter_text;
    const std::string in_place = vorn::otp_file::counter_text_in_place(old_text, new_text);
    const std::vector<vorn::otp_file::InPlaceStep> steps =
        vorn::otp_file::counter_in_place_steps(old_text, new_text);
    ASSERT_FALSE(steps.empty());
    for (size_t done = 0; done <= steps.size(); ++done) {
        SCOPED_TRACE(testing::PrintToString(old_text.substr(KEY.size())) + " to " +
                     testing::PrintToString(new_counter_text) + ", stopped after " +
                     std::to_string(done) + " steps");
        dir.write("K1.data", old_text);
        vorn::OtpAuthenticator reader;
        reader.set_connection_info(details(dir.str()), false);
        const int fd = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(vorn::otp_file::apply_in_place_steps(
            fd, std::vector<vorn::otp_file::InPlaceStep>(steps.begin(), steps.begin() + done)));
        ::close(fd);
        const int64_t read = expect_readable_and_not_lower(reader, old_counter);
        if (done == steps.size()) {
            EXPECT_EQ(in_place, slurp(file));
            EXPECT_EQ(new_counter, read);
        }
    }
}

}  // namespace

TEST(OtpAuthenticator, EveryCutPointOfAnInPlaceRewriteKeepsTheKeyAndNoLowerCounter) {
    qv_test::TempDir dir;
    const struct {
        const char* key_end;
        const char* before;
        const char* after;
    } layouts[] = {{"\n", "", ""},     {"\r\n", "", ""},
                   {"\n", "", "\n"},   {"\r\n", "", "\r\n"},
                   {"\n", " ", ""},    {"\n", "+", ""},
                   {"\n", " +", "\n"}, {"\n", "\t", ""},
                   {"\n", "", "x"},    {"\n", "", " # set by hand\n"},
                   {"\n", "", "-7"}};
    for (const auto& l : layouts) {
        // Leading zeros after the sign: the number's width.
        for (const char* zeros : {"", "0", "00"}) {
            for (const auto& c : IN_PLACE_COUNTERS) {
                if (std::string(l.before).find('+') != std::string::npos && c.first < 0) continue;
                const std::string digits = std::to_string(c.first < 0 ? -c.first : c.first);
                expect_every_cut_point_readable(dir,
                                                KEY + l.key_end + l.before +
                                                    (c.first < 0 ? "-" : "") + zeros + digits +
                                                    l.after,
                                                c.first, std::to_string(c.second), c.second);
            }
        }
    }
    // A counter part without digits reads as 0; the key line, CR LF
    // included, must read at every step.
    for (const char* old_text :
         {"\r\n\r\n", "\r\nx", "\r\n- 12", "\n\n", "\nx", "\n- 12", "\n-", "\r\n -"})
        for (const int64_t counter : {1, 42, 100})
            expect_every_cut_point_readable(dir, KEY + old_text, 0, std::to_string(counter),
                                            counter);
    // Texts the reader takes but the numeric form never writes: an old
    // counter past the 64-bit range (read as the nearest bound), and new
    // counters given as text with white space, zeros, line ends or other
    // text around them. Each file ends holding the new text as given.
    const struct {
        const char* old_counter;
        int64_t old_value;
        const char* new_counter;
        int64_t new_value;
    } texts[] = {
        {"18446744073709551615", INT64_MAX, "9223372036854775807", INT64_MAX},
        {"99999999999999999999", INT64_MAX, " 9223372036854775807x", INT64_MAX},
        {"-99999999999999999999", INT64_MIN, "-9223372036854775807", -INT64_MAX},
        {"-18446744073709551615", INT64_MIN, "\n-1", -1},
        {"1", 1, " 2", 2},
        {" 5", 5, "005\r\n", 5},
        {"\n-9", -9, "-8\n", -8},
        {"   5", 5, "12 ", 12},
        {" -1 ", -1, "-1 9", -1},
        {"5xyz", 5, "    7", 7},
        {"+5", 5, "\t+6\n", 6},
        {"-5", -5, " -3", -3},
        {"-12", -12, "-0012", -12},
        {" -1", -1, "-", 0},
        {"- 7", 0, "x", 0},
        {"-0", 0, " -0", 0},
        {"9", 9, "10", 10},
        {"41", 41, "42", 42},
    };
    for (const auto& t : texts) {
        EXPECT_EQ(KEY + "\n" + t.new_counter,
                  vorn::otp_file::counter_text_in_place(KEY + "\n" + t.old_counter,
                                                        KEY + "\n" + t.new_counter));
        expect_every_cut_point_readable(dir, KEY + "\n" + t.old_counter, t.old_value, t.new_counter,
                                        t.new_value);
    }
    // Width, sign and trailing text of a file written by hand stay.
    const struct {
        const char *old_counter, *new_counter, *in_place;
    } kept[] = {{"0099", "100", "0100"},
                {"-010", "-9", "-009"},
                {" +042\r\n", "43", " +043\r\n"},
                {"+4", "+5", "+5"},
                {"+4", "5", "+5"},
                {"4", "+5", "5"},
                {"-4", "+5", "5"},
                {"-010", "5", "005"},
                {"+4", "-5", "-5"},
                {"99 # set by hand\n", "100", "100 # set by hand\n"}};
    for (const auto& k : kept)
        EXPECT_EQ(KEY + "\n" + k.in_place,
                  vorn::otp_file::counter_text_in_place(KEY + "\n" + k.old_counter,
                                                        KEY + "\n" + k.new_counter));
}

namespace {

// What a reader takes from the text of a counter file: the key before the
// first line feed (less one carriage return before it), and the counter
// after it: white space, a sign and the digits up to the first other byte,
// 0 without digits, the nearest bound past the 64-bit range. False when no
// line feed, nothing after it, or no key.
bool counter_file_reads(const std::string& content, std::string& key, int64_t& counter) {
    const size_t lf = content.find('\n');
    if (lf == std::string::npos || lf + 1 == content.size()) return false;
    key = content.substr(0, lf > 0 && content[lf - 1] == '\r' ? lf - 1 : lf);
    counter = std::strtoll(content.c_str() + lf + 1, nullptr, 10);
    return !key.empty();
}

// Carries out `step` on the text of a file; false when it would leave a
// hole (a byte written past the end).
bool apply_step(std::string& text, const vorn::otp_file::InPlaceStep& step) {
    if (step.kind == vorn::otp_file::InPlaceStep::CUT)
        text.resize(std::min(text.size(), step.at));
    else if (step.at > text.size())
        return false;
    else if (step.at == text.size())
        text += step.byte;
    else
        text[step.at] = step.byte;
    return true;
}

// Plays the in-place steps from `old_text` to `new_text` on `text` and
// gives the first fault: a hole, what `fault_of` finds in a text a step
// leaves, or final bytes other than the writer puts in place; null when
// none. `text` is left where the fault showed.
const char* first_fault(const std::string& old_text, const std::string& new_text,
                        const std::function<const char*(const std::string&)>& fault_of,
                        std::string& text) {
    text = old_text;
    for (const vorn::otp_file::InPlaceStep& step :
         vorn::otp_file::counter_in_place_steps(old_text, new_text)) {
        if (!apply_step(text, step)) return "a hole";
        if (const char* fault = fault_of(text)) return fault;
    }
    return text != vorn::otp_file::counter_text_in_place(old_text, new_text) ? "other final bytes"
                                                                             : nullptr;
}

}  // namespace

// Every pair of short counter texts over bytes of each kind the reader
// tells apart (white space, signs, digits, other), the new counter no lower
// than the old: stopped after any step of the in-place rewrite, the file
// has no hole and reads the key and a counter no lower than the old one;
// all steps give the text the writer puts in place.
TEST(OtpAuthenticator, EveryCutPointOfEveryShortCounterTextReadsNoLower) {
    const std::string key = "K";
    const std::string alphabet = " \n+-019x";
    std::vector<std::string> texts;
    for (const char a : alphabet) {
        texts.push_back(std::string(1, a));
        for (const char b : alphabet) {
            texts.push_back(std::string{a, b});
            for (const char c : alphabet) texts.push_back(std::string{a, b, c});
        }
    }
    std::vector<std::string> faults;
    for (const std::string& old_counter : texts) {
        const std::string old_text = key + "\n" + old_counter;
        std::string read_key;
        int64_t old_value = 0, value = 0;
        ASSERT_TRUE(counter_file_reads(old_text, read_key, old_value));
        for (const std::string& new_counter : texts) {
            const std::string new_text = key + "\n" + new_counter;
            const std::string in_place = vorn::otp_file::counter_text_in_place(old_text, new_text);
            if (!counter_file_reads(in_place, read_key, value) || value < old_value) continue;
            std::string text;
            const char* fault = first_fault(
                old_text, new_text,
                [&](const std::string& now) -> const char* {
                    if (!counter_file_reads(now, read_key, value) || read_key != key)
                        return "no key";
                    return value < old_value ? "a lower counter" : nullptr;
                },
                text);
            if (fault != nullptr)
                faults.push_back(testing::PrintToString(old_counter) + " to " +
                                 testing::PrintToString(new_counter) + ": " + fault + " at " +
                                 testing::PrintToString(text));
        }
    }
    faults.resize(std::min<size_t>(faults.size(), 20));
    EXPECT_TRUE(faults.empty()) << "the first faults: " << testing::PrintToString(faults);
}

namespace {

// Applies each prefix of the in-place steps that turn `old_text` into
// `new_text` and checks what a reader then sees: the old key with a counter
// no lower than the old one, the new key with one no lower than the new
// one, or (only where `may_read_none`) no counter file at all, an empty key,
// which a log-in refuses and authenticating replaces by the given details.
// All steps give `new_text` itself.
void expect_every_cut_point_old_new_or_none(qv_test::TempDir& dir, const std::string& old_text,
                                            const std::string& new_text, bool may_read_none) {
    const auto file = dir.path() / "K1.data";
    std::string old_key, new_key;
    int64_t old_counter = 0, new_counter = 0;
    const bool old_reads = counter_file_reads(old_text, old_key, old_counter);
    ASSERT_TRUE(counter_file_reads(new_text, new_key, new_counter));
    const std::vector<vorn::otp_file::InPlaceStep> steps =
        vorn::otp_file::counter_in_place_steps(old_text, new_text);
    // Set up before the old text goes in: a file it cannot read it rewrites.
    vorn::OtpAuthenticator reader;
    reader.set_connection_info(details(dir.str()), false);
    for (size_t done = 0; done <= steps.size(); ++done) {
        SCOPED_TRACE(testing::PrintToString(old_text) + " to " + testing::PrintToString(new_text) +
                     ", stopped after " + std::to_string(done) + " steps");
        dir.write("K1.data", old_text);
        const int fd = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(vorn::otp_file::apply_in_place_steps(
            fd, std::vector<vorn::otp_file::InPlaceStep>(steps.begin(), steps.begin() + done)));
        ::close(fd);
        std::string key = "x";
        int64_t counter = INT64_MIN;
        if (reader.read_counter_file(key, counter)) {
            const bool old_file = old_reads && key == old_key && counter >= old_counter;
            const bool new_file = key == new_key && counter >= new_counter;
            EXPECT_TRUE(old_file || new_file)
                << "reads " << testing::PrintToString(key) << ", " << counter;
        } else {
            EXPECT_TRUE(may_read_none) << "no counter file";
            EXPECT_EQ("", key);
        }
    }
    EXPECT_EQ(new_text, slurp(file));
}

}  // namespace

// A key that changes (authenticating with force_input and a new key, the way
// to re-synchronise) can pass through no counter file at all, never through
// a key of neither file (the key's bytes mixed, read as a valid key by later
// log-ins) or the new key with a lower counter ("A...A\n\n" reads counter
// 0). A new key that the reader takes as the old one (one CR more before the
// line feed) is no change: the file stays readable. A file the reader did
// not take, or a counter set lower, goes the same way as a new key.
TEST(OtpAuthenticator, EveryCutPointOfAKeyChangeReadsTheOldFileTheNewOneOrNone) {
    qv_test::TempDir dir;
    const std::string A(128, 'A'), B(128, 'B');
    const struct {
        const char* what;
        std::string old_text, new_text;
        bool may_read_none;
    } cases[] = {
        {"same length", A + "\n5", B + "\n6", true},
        {"same length, CR LF, lower counter", A + "\r\n42", B + "\n7", true},
        {"one byte longer", A + "\n5", A + "C\n12", true},
        {"one byte shorter", A + "C\n5", A + "\n6", true},
        {"much shorter", A + B + "\n99", "K\n100", true},
        {"one CR more", A + "\n5", A + "\r\n6", false},
        {"one CR more, a longer counter", A + "\n99", A + "\r\n100", false},
        {"one CR more, a counter with blanks", A + "\n 5 ", A + "\r\n6", false},
        {"same key, lower counter", A + "\n100", A + "\n99", true},
        {"old file without a counter", "AAAA\n", "BB\n12", true},
        {"old file without a key", "\n5", A + "\n12", true},
        {"old file empty", "", A + "\n12", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_every_cut_point_old_new_or_none(dir, c.old_text, c.new_text, c.may_read_none);
    }
}

// Every pair of short counter files whose key lines may differ: old files
// with the key K, K with CR LF, K with two CRs (the reader takes "K\r"), KK,
// L, an empty key or no line feed, new
// keys K, K with a CR (the same key to the reader), KK, L and an empty one,
// counter texts of up to two bytes. Stopped after any step, the file has no
// hole and reads the old key with a counter no lower than the old one, the
// new key with one no lower than the new one, or, where the key the reader
// takes changes, the old file gives none or the counter goes down, nothing;
// all steps give the text the writer puts in place, which reads as the new
// text does.
TEST(OtpAuthenticator, EveryCutPointOfEveryShortKeyChangeReadsTheOldFileTheNewOneOrNone) {
    const std::string alphabet = " \n+-019x";
    std::vector<std::string> texts = {""};
    for (const char a : alphabet) {
        texts.push_back(std::string(1, a));
        for (const char b : alphabet) texts.push_back(std::string{a, b});
    }
    std::vector<std::string> faults;
    for (const char* old_line : {"K\n", "K\r\n", "K\r\r\n", "KK\n", "L\n", "\n", "K"}) {
        for (const std::string& old_counter : texts) {
            const std::string old_text = old_line + old_counter;
            std::string old_key, new_key, key;
            int64_t old_value = 0, new_value = 0, value = 0;
            const bool old_reads = counter_file_reads(old_text, old_key, old_value);
            for (const char* given_key : {"K", "K\r", "KK", "L", ""}) {
                for (const std::string& new_counter : texts) {
                    const std::string new_text = given_key + ("\n" + new_counter);
                    const std::string in_place =
                        vorn::otp_file::counter_text_in_place(old_text, new_text);
                    const bool new_reads = counter_file_reads(in_place, new_key, new_value);
                    std::string given_read_key;
                    int64_t given_value = 0;
                    if (counter_file_reads(new_text, given_read_key, given_value) &&
                        (!new_reads || new_key != given_read_key || new_value != given_value))
                        faults.push_back(testing::PrintToString(old_text) + " to " +
                                         testing::PrintToString(new_text) +
                                         ": the text put in place reads otherwise");
                    const bool may_read_none =
                        !old_reads || !new_reads || old_key != new_key || new_value < old_value;
                    std::string text;
                    const char* fault = first_fault(
                        old_text, new_text,
                        [&](const std::string& now) -> const char* {
                            if (!counter_file_reads(now, key, value))
                                return may_read_none ? nullptr : "no key";
                            if (old_reads && key == old_key && value >= old_value) return nullptr;
                            if (new_reads && key == new_key && value >= new_value) return nullptr;
                            return "a key of neither or a lower counter";
                        },
                        text);
                    if (fault != nullptr)
                        faults.push_back(testing::PrintToString(old_text) + " to " +
                                         testing::PrintToString(new_text) + ": " + fault + " at " +
                                         testing::PrintToString(text));
                }
            }
        }
    }
    const size_t count = faults.size();
    faults.resize(std::min<size_t>(count, 20));
    EXPECT_EQ(0u, count) << "the first faults: " << testing::PrintToString(faults);
}

// Planning an in-place rewrite reads the counter after each step it plays:
// a counter text of half a megabyte (blanks or zeros, as a file edited by hand
// may hold them) must not make that quadratic, minutes for one write.
TEST(OtpAuthenticator, InPlaceRewriteOfALongCounterTextIsPlannedInTime) {
    const size_t n = size_t{1} << 19;
    const struct {
        const char* what;
        std::string old_counter, new_counter;
    } cases[] = {
        {"blanks before both", std::string(n, ' ') + "5", std::string(n / 2, ' ') + "12 "},
        {"zeros before the new one", "5", std::string(n, '0') + "6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string old_text = "K\n" + c.old_counter, new_text = "K\n" + c.new_counter;
        std::vector<vorn::otp_file::InPlaceStep> steps;
        {
            qv_test::HangGuard guard(std::string("planning with ") + c.what, 60);
            steps = vorn::otp_file::counter_in_place_steps(old_text, new_text);
        }
        std::string text = old_text;
        for (const vorn::otp_file::InPlaceStep& step : steps) ASSERT_TRUE(apply_step(text, step));
        EXPECT_TRUE(text == new_text);
    }
}

// A write that fails half-way (full disk, size limit) must leave the old
// file whole: a lost counter replays passwords the service has consumed.
TEST(OtpAuthenticator, FailedWriteKeepsTheOldCounterAndSessionFiles) {
    qv_test::TempDir dir;
    const auto counter_file = dir.write("K1.data", OTHER_KEY + "\n41");
    vorn::OtpAuthenticator a;
    a.set_connection_info(details(dir.str()), false);
    ASSERT_TRUE(a.write_session_file("tok", "sid", "exp"));
    const auto session_file = dir.path() / "K1-Session.data";
    EXPECT_EQ(0600u, mode_of(session_file));

    EXPECT_EQ(0, exit_status_of_write_under_size_limit(
                     [&] { return a.write_counter_file(KEY.c_str(), int64_t{42}); },
                     counter_file.string()));
    EXPECT_EQ(OTHER_KEY + "\n41", slurp(counter_file));
    EXPECT_EQ(0, exit_status_of_write_under_size_limit(
                     [&] {
                         return a.write_session_file(std::string(40, 't'), std::string(40, 's'),
                                                     "Wed, 09 Jun 2021 10:18:14 GMT");
                     },
                     session_file.string()));
    EXPECT_EQ("tok\nsid\nexp", slurp(session_file));
    // The temporary files are gone.
    EXPECT_EQ((std::vector<std::string>{"K1-Session.data", "K1.data"}), names_in(dir.path()));

    // Without the limit both are replaced whole, in their mode, nothing else left.
    const unsigned mode = mode_of(counter_file);
    ASSERT_TRUE(a.write_counter_file(KEY.c_str(), int64_t{42}));
    EXPECT_EQ(KEY + "\n42", slurp(counter_file));
    EXPECT_EQ(mode, mode_of(counter_file));
    EXPECT_EQ((std::vector<std::string>{"K1-Session.data", "K1.data"}), names_in(dir.path()));
}

// An application that shares one counter file through a symbolic link must
// see every counter the service consumed: the file the link leads to is
// replaced, the link stays.
TEST(OtpAuthenticator, CounterFileBehindASymbolicLinkIsWrittenThrough) {
    namespace fs = std::filesystem;
    qv_test::TempDir dir;
    struct Case {
        const char* name;
        bool target_exists;
        // Makes dir/<name>/K1.data lead to `target`.
        std::function<void(const fs::path& link, const fs::path& target)> link;
    };
    const std::vector<Case> cases = {
        {"absolute", true, [](const fs::path& l, const fs::path& t) { fs::create_symlink(t, l); }},
        {"relative", true,
         [](const fs::path& l, const fs::path& t) {
             fs::create_symlink(fs::path("..") / t.parent_path().filename() / t.filename(), l);
         }},
        {"chain", true,
         [](const fs::path& l, const fs::path& t) {
             fs::create_symlink(t, l.parent_path() / "middle");
             fs::create_symlink("middle", l);
         }},
        {"dangling", false, [](const fs::path& l, const fs::path& t) { fs::create_symlink(t, l); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir.path() / c.name;
        const fs::path shared = dir.path() / (std::string(c.name) + "-shared");
        fs::create_directories(folder);
        fs::create_directories(shared);
        const fs::path target = shared / "counter.data";
        if (c.target_exists)
            dir.write(target.lexically_relative(dir.path()).string(), KEY + "\n41");
        const fs::path link = folder / "K1.data";
        c.link(link, target);
        const std::vector<std::string> links = names_in(folder);
        if (c.target_exists) ::chmod(target.c_str(), 0640);

        vorn::OtpAuthenticator a;
        a.set_connection_info(details(folder.string()), false);
        EXPECT_EQ(c.target_exists ? 41 : 7, a.counter());
        ASSERT_TRUE(a.write_counter_file(KEY.c_str(), int64_t{42}));

        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(KEY + "\n42", slurp(target));
        // An existing target keeps its mode; a new one is owner-only.
        EXPECT_EQ(c.target_exists ? 0640u : 0600u, mode_of(target));
        // The temporary file was made and renamed beside the target.
        EXPECT_EQ(std::vector<std::string>{"counter.data"}, names_in(shared));
        EXPECT_EQ(links, names_in(folder));
    }
}

TEST(OtpAuthenticator, ExistingCounterFileWinsUnlessForced) {
    qv_test::TempDir dir;
    const auto file = dir.write("K1.data", OTHER_KEY + "\n42");
    {
        qv_test::LogCapture log;
        vorn::OtpAuthenticator a;
        a.set_connection_info(details(dir.str()), false);
        EXPECT_EQ(42, a.counter());
        EXPECT_EQ(OTHER_KEY + "\n42", slurp(file));
        EXPECT_TRUE(has_line(log,
                             "Found an existing counter file, use the values in the file "
                             "instead. If this is not desired, pls set the flag force_input "
                             "as true"));
    }
    qv_test::LogCapture log;
    vorn::OtpAuthenticator forced;
    forced.set_connection_info(details(dir.str()), true);
    EXPECT_EQ(7, forced.counter());
    EXPECT_EQ(KEY + "\n7", slurp(file));
    EXPECT_TRUE(has_line(log, "Created a new counter file " + file.string()));
}

// First use (no file yet) is no error; a file that is there but cannot be
// read is, and the given details still start a new one where they can.
TEST(OtpAuthenticator, MissingFileIsCreatedFromTheDetails) {
    qv_test::TempDir dir;
    qv_test::LogCapture log;
    vorn::OtpAuthenticator a;
    a.set_connection_info(details(dir.str()), false);
    EXPECT_FALSE(has_line(log, "Unable to read OTP counter file " + dir.str() + "/K1.data"));
    EXPECT_TRUE(has_line(log, "No existing counter file found"));
    EXPECT_TRUE(has_line(log, "Created a new counter file " + dir.str() + "/K1.data"));
}

TEST(OtpAuthenticator, UnreadableFileIsAnError) {
    qv_test::TempDir dir;
    std::filesystem::create_directory(dir.path() / "K1.data");  // there, but not a readable file
    qv_test::LogCapture log;
    vorn::OtpAuthenticator a;
    a.set_connection_info(details(dir.str()), false);
    EXPECT_TRUE(has_line(log, "Unable to read OTP counter file " + dir.str() + "/K1.data"));
    EXPECT_TRUE(has_line(log, "No existing counter file found"));
}

TEST(OtpAuthenticator, UnwritableDirectoryIsLoggedAndTheLoginDetailsStillTaken) {
    qv_test::LogCapture log;
    vorn::OtpAuthenticator a;
    a.set_connection_info(details("/nonexistent-dir-for-test", "12"), false);
    EXPECT_EQ(12, a.counter());
    EXPECT_TRUE(
        has_line(log, "Unable to write OTP counter file /nonexistent-dir-for-test/K1.data"));
    EXPECT_TRUE(has_line(log, "Unable to write to counter file /nonexistent-dir-for-test/K1.data"));
}

TEST(OtpAuthenticator, CounterTextsOfTheDetails) {
    const struct {
        const char* text;
        int64_t value;
        bool valid;
    } cases[] = {
        {"+5", 5, true},
        {"-5", -5, true},
        {"-9223372036854775808", INT64_MIN, true},
        {" 5", 0, false},
        {"5x", 0, false},
        {"", 0, false},
        {"9223372036854775808", 0, false},
        {"+", 0, false},
    };
    for (const auto& c : cases) {
        qv_test::TempDir dir;
        qv_test::LogCapture log;
        vorn::OtpAuthenticator a;
        a.set_connection_info(details(dir.str(), c.text), true);
        EXPECT_EQ(c.value, a.counter()) << c.text;
        EXPECT_EQ(!c.valid, has_line(log, std::string(c.text) + " is not a valid counter value"))
            << c.text;
        EXPECT_EQ(KEY + "\n" + std::to_string(c.value), slurp(dir.path() / "K1.data")) << c.text;
    }
}

TEST(OtpAuthenticator, CounterFileReading) {
    const struct {
        const char* content;
        bool ok;
        const char* key;
        int64_t counter;
        const char* log;
    } cases[] = {
        {"K\r\n42\r\n", true, "K", 42, nullptr},
        {"K\n", false, "", 99, "Malformed OTP counter file "},
        {"K", false, "", 99, "Malformed OTP counter file "},
        {"\n42", false, "", 99, nullptr},
        {"K\nabc", true, "K", 0, nullptr},
        {"K\n  -17 rest", true, "K", -17, nullptr},
        {"K\n99999999999999999999", true, "K", INT64_MAX, nullptr},
    };
    for (const auto& c : cases) {
        qv_test::TempDir dir;
        vorn::OtpAuthenticator a;
        a.set_connection_info(details(dir.str()), true);
        const auto file = dir.write("K1.data", c.content);
        qv_test::LogCapture log;
        std::string key = "x";
        int64_t counter = 99;
        EXPECT_EQ(c.ok, a.read_counter_file(key, counter)) << c.content;
        EXPECT_EQ(c.key, key) << c.content;
        EXPECT_EQ(c.counter, counter) << c.content;
        if (c.log)
            EXPECT_TRUE(has_line(log, c.log + file.string())) << c.content;
        else
            EXPECT_TRUE(log.lines().empty()) << c.content;
    }
}

TEST(OtpAuthenticator, UserCarriesTheSerialBehindAHyphen) {
    const struct {
        const char *user, *serial, *want_user, *want_serial;
    } cases[] = {
        {"ab-7", "9", "ab", "7"},
        {"ab", "9", "ab", "9"},
        {"ab-7-8", "", "ab", "7-8"},
        {"ab", "", "ab", ""},
    };
    for (const auto& c : cases) {
        qv_test::TempDir dir;
        auto info = details(dir.str());
        info.user = c.user;
        info.serial = c.serial;
        vorn::OtpAuthenticator a;
        a.set_connection_info(info, false);
        EXPECT_EQ(c.want_user, a.user()) << c.user;
        EXPECT_EQ(c.want_serial, a.serial()) << c.user;
    }
}

TEST(OtpAuthenticator, PasswordIsTheFullHmacOfTheCounter) {
    qv_test::TempDir dir;
    vorn::OtpAuthenticator a;
    a.set_connection_info(details(dir.str()), true);
    for (int64_t c : {int64_t(0), int64_t(1), int64_t(7), int64_t(-1), INT64_MIN}) {
        int64_t next = 0;
        const std::string otp = a.generate_otp(c, next);
        EXPECT_EQ(128u, otp.size());
        EXPECT_EQ(reference_otp(KEY, c), otp) << c;
        EXPECT_EQ(c + 1, next);
    }
    int64_t next = 0;
    EXPECT_NE(a.generate_otp(1, next), a.generate_otp(2, next));
    // The counter at the top of the range wraps instead of overflowing.
    a.generate_otp(INT64_MAX, next);
    EXPECT_EQ(INT64_MIN, next);
}

TEST(OtpAuthenticator, OnlyTheFirst64KeyBytesCountAndShortOrNonHexKeysAreRefused) {
    qv_test::TempDir dir;
    auto info = details(dir.str());
    info.key = KEY + "BB";
    vorn::OtpAuthenticator longer;
    longer.set_connection_info(info, true);
    int64_t next = 0;
    EXPECT_EQ(reference_otp(KEY, 3), longer.generate_otp(3, next));

    for (const std::string& bad :
         {std::string(126, 'a'), std::string(127, 'a') + "g", std::string()}) {
        qv_test::TempDir d;
        auto i = details(d.str());
        i.key = bad;
        vorn::OtpAuthenticator a;
        a.set_connection_info(i, true);
        qv_test::LogCapture log;
        EXPECT_EQ("", a.generate_otp(3, next)) << bad;
        EXPECT_TRUE(
            has_line(log, "OTP key must be hexadecimal text of at least 128 digits (64 bytes)"))
            << bad;
    }
}

TEST(OtpAuthenticator, PasswordNeverReachesTheLog) {
    qv_test::TempDir dir;
    vorn::Logger::log_level(vorn::VORN_LOG_ALL);
    vorn::Logger::set_debug(vorn::DEB_APP);
    vorn::OtpAuthenticator a;
    a.set_connection_info(details(dir.str()), true);
    qv_test::LogCapture log;
    int64_t next = 0;
    const std::string otp = a.generate_otp(5, next);
    ASSERT_FALSE(log.lines().empty());
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(std::string::npos, line.find(otp)) << line;
        EXPECT_EQ(std::string::npos, line.find(KEY)) << line;
    }
}
