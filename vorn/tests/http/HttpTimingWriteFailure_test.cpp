// The HTTP archive when an entry's write fails: a file-size limit hit
// during an entry (the first, with the archive's opening, or a later one)
// leaves no part of it in the file, and the archive goes on whole once the
// limit is lifted; bytes another writer put into the file while an entry's
// write was under way, or while its part was being cut off, are never cut,
// and the archive stops there; a process that shares the file with a forked
// child or parent never cuts. The `write`, `ftruncate` and `lseek` of this
// file (its own executable) put that other write in, or hold the window
// between a check and the act it guards open for the other process.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "qv_wait_child.h"
#include "vorn/http/vorn_HttpTiming.h"
#include "vorn/json/vorn_JsonReader.h"
#include "vorn/json/vorn_JsonValue.h"
#include "vorn/log/vorn_Logger.h"

namespace {

// The other writer: armed for the archive's file, this process's next write
// there writes half of what it was given and returns; the write after it
// fails with ENOSPC. kForeign is put into the file (through the same
// descriptor, as a process sharing it would, or through a descriptor of its
// own) by that failing write, or by the cut that follows it.
const std::string kForeign = "<another writer's bytes>";
bool g_armed = false;
bool g_at_cut = false;
bool g_cut_armed = false;
dev_t g_dev = 0;
ino_t g_ino = 0;
int g_other_fd = -1;  // -1: through the archive's own descriptor
int g_calls = 0;
// Each run once, when set: at the failing write, in place of kForeign's
// write; in the archive's ftruncate, before the cut; after a read of the
// archive's offset (lseek to the current offset).
void (*g_at_failure)() = nullptr;
void (*g_before_cut)() = nullptr;
void (*g_after_offset_read)() = nullptr;

ssize_t real_write(int fd, const void* p, size_t n) { return ::syscall(SYS_write, fd, p, n); }

bool is_archive(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == g_dev && st.st_ino == g_ino;
}

void write_foreign(int fd) {
    real_write(g_other_fd >= 0 ? g_other_fd : fd, kForeign.data(), kForeign.size());
}

void run_once(void (*&hook)()) {
    void (*const f)() = hook;
    hook = nullptr;
    if (f != nullptr) f();
}

}  // namespace

extern "C" ssize_t write(int fd, const void* p, size_t n) {
    if (!g_armed || !is_archive(fd)) return real_write(fd, p, n);
    if (g_calls++ == 0) return real_write(fd, p, n / 2);
    g_armed = false;
    if (g_at_failure != nullptr)
        run_once(g_at_failure);
    else if (g_at_cut)
        g_cut_armed = true;
    else
        write_foreign(fd);
    errno = ENOSPC;
    return -1;
}

extern "C" int ftruncate(int fd, off_t length) noexcept {
    if (g_before_cut != nullptr && is_archive(fd)) run_once(g_before_cut);
    const int r = static_cast<int>(::syscall(SYS_ftruncate, fd, length));
    if (g_cut_armed && is_archive(fd)) {
        g_cut_armed = false;
        write_foreign(fd);
    }
    return r;
}

extern "C" off_t lseek(int fd, off_t offset, int whence) noexcept {
    const off_t r = static_cast<off_t>(::syscall(SYS_lseek, fd, offset, whence));
    if (g_after_offset_read != nullptr && offset == 0 && whence == SEEK_CUR && is_archive(fd))
        run_once(g_after_offset_read);
    return r;
}

namespace {

using vorn::HttpTiming;
using vorn::HttpTimingData;

// SIGXFSZ ignored (a write past the limit then fails with EFBIG) and the
// soft file-size limit set, both put back when the object goes.
class FileSizeLimit {
public:
    FileSizeLimit() {
        m_old_handler = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
    }
    ~FileSizeLimit() {
        lift();
        ::signal(SIGXFSZ, m_old_handler);
    }
    void set(off_t bytes) {
        struct rlimit r = m_old;
        r.rlim_cur = static_cast<rlim_t>(bytes);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
    }
    void lift() { ::setrlimit(RLIMIT_FSIZE, &m_old); }

private:
    struct rlimit m_old;
    sighandler_t m_old_handler;
};

off_t file_size(const std::string& file) {
    struct stat st;
    return ::stat(file.c_str(), &st) == 0 ? st.st_size : -1;
}

void report(const std::string& name) {
    HttpTimingData("GET", "http://127.0.0.1/" + name + "/" + std::string(200, 'x'))
        .print_har_entry();
}

// The archive's entries' URL paths, each up to its second '/'; fails when
// the text is not one whole JSON archive.
std::vector<std::string> archived(const std::string& text) {
    vorn::JsonMemoryReader reader(text.data(), text.size());
    vorn::JsonValue archive;
    reader >> archive;
    EXPECT_FALSE(reader.error()) << reader.error_description() << "\n" << text;
    std::vector<std::string> names;
    const vorn::JsonValue& entries = archive["entries"];
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string url = entries[i].select("request.url").string_ref();
        const std::string path = url.substr(std::string("http://127.0.0.1/").size());
        names.push_back(path.substr(0, path.find('/')));
    }
    return names;
}

const std::string kDropped = "HTTP_TIMING: archive entry dropped, write failed E:";
const std::string kStopped = "HTTP_TIMING: archive stopped, an entry's write failed part-way E:";

// The archive's file, for the interposed calls to know it by.
bool note_archive(const std::string& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return false;
    g_dev = st.st_dev;
    g_ino = st.st_ino;
    return true;
}

size_t thread_count() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// The limit hit part-way through the first entry (its write carries the
// archive's opening), part-way through a later one, and right at a later
// one's start: each is dropped whole, with an ERROR line for the first of
// each run of drops, the file keeps only what it had before it, and after the limit is lifted the
// next entry (the first again with the opening, and no comma before it) and the closing make one
// whole archive.
TEST(HttpTimingWriteFailure, FileSizeLimitDropsTheEntryWhole) {
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/limit.har";
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", file);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    FileSizeLimit limit;
    limit.set(100);  // past the opening, inside the first entry
    report("first");
    EXPECT_EQ(file_size(file), 0);
    limit.lift();
    report("second");
    const std::string whole = qv_test::file_text(file);
    limit.set(static_cast<off_t>(whole.size()) + 60);
    report("cut");
    EXPECT_EQ(qv_test::file_text(file), whole);
    limit.set(static_cast<off_t>(whole.size()));
    report("none");
    EXPECT_EQ(qv_test::file_text(file), whole);
    limit.lift();
    report("third");
    HttpTiming::close_archive();
    EXPECT_EQ(archived(qv_test::file_text(file)), (std::vector<std::string>{"second", "third"}));
    const std::string efbig = kDropped + std::to_string(EFBIG);
    // "none" follows "cut" in one run of drops.
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{efbig, efbig}));
}

// A log sink that times a request of its own for each record: the drop of
// that request's entry is logged once, not again for each drop it brings.
std::vector<std::string> g_sink_records;
int g_sink_depth = 0;

void reporting_sink(const vorn::Logger::Message* records, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        g_sink_records.push_back(records[i].m_msg);
        // Bounded here, so that a loop without end shows as a count.
        if (++g_sink_depth < 50) report("logship");
        --g_sink_depth;
    }
}

TEST(HttpTimingWriteFailure, SinkTimingItsOwnRequestsLogsOneDrop) {
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", "/dev/full");
    const vorn::Logger::LoggingFunction old = vorn::Logger::set_log_sink(&reporting_sink);
    VORN_ERROR("one line");
    vorn::Logger::set_log_sink(old);
    EXPECT_EQ(g_sink_records,
              (std::vector<std::string>{"one line", kDropped + std::to_string(ENOSPC)}));
}

// A forked child ends within its bound with status 0 (its checks held).
void expect_child_passed(pid_t pid) {
    int status = 0;
    ASSERT_TRUE(qv_test::wait_child(pid, 10000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// An archive in a temporary folder whose first entry ("first") a file-size
// limit dropped; the limit is lifted again.
struct FirstEntryDropped {
    FirstEntryDropped() {
        FileSizeLimit limit;
        limit.set(100);
        report("first");
    }
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/archive.har";
    qv_test::ScopedEnv env{"HTTP_TIMING_ARCHIVE_FILENAME", file};
};

// The first entry dropped, then a fork: the child, whose writer is before
// the opening, drops its entry (the opening is its parent's to write), and
// the parent's next entry and closing make one whole archive.
TEST(HttpTimingWriteFailure, ChildAfterADroppedFirstEntryWritesNoOpening) {
    FirstEntryDropped archive;
    const std::string& file = archive.file;
    // The child takes the archive's lock: no thread of this process may hold it.
    ASSERT_EQ(thread_count(), 1u);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        report("child");
        ::_exit(0);
    }
    expect_child_passed(pid);
    report("parent");
    HttpTiming::close_archive();
    EXPECT_EQ(archived(qv_test::file_text(file)), std::vector<std::string>{"parent"});
}

// The first entry dropped, then a fork; the child's report before the
// parent's next entry ("early", twice) is dropped with one ERROR line for
// the run; once the parent's opening and first entry ("p1") are in the file,
// the child's entry follows them as any later entry does, and the parent's
// next entry and closing make one whole archive of the three.
TEST(HttpTimingWriteFailure, ChildAfterTheParentsOpeningWritesItsEntries) {
    FirstEntryDropped archive;
    // to_parent: the child's early entries reported; to_child: "p1" written.
    int to_parent[2];
    int to_child[2];
    ASSERT_EQ(::pipe(to_parent), 0);
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(thread_count(), 1u);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        report("early");
        report("early");
        char c;
        if (::write(to_parent[1], "e", 1) != 1 || ::read(to_child[0], &c, 1) != 1) ::_exit(2);
        report("c2");
        const std::vector<std::string> one{
            "HTTP_TIMING: archive entry dropped, archive not yet opened"};
        ::_exit(log.snapshot() == one ? 0 : 3);
    }
    char c;
    ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
    report("p1");
    ASSERT_EQ(::write(to_child[1], "g", 1), 1);
    expect_child_passed(pid);
    report("p2");
    HttpTiming::close_archive();
    for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
    EXPECT_EQ(archived(qv_test::file_text(archive.file)),
              (std::vector<std::string>{"p1", "c2", "p2"}));
}

// A fork while the parent is in a run of drops: the child's first drop is
// its own run's first, and is logged. The limit lets no byte of either
// entry in (a forked child never cuts a part: its archive would stop).
TEST(HttpTimingWriteFailure, ChildLogsItsFirstDropAfterTheParentsDrop) {
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/run.har";
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", file);
    report("ok");
    FileSizeLimit limit;
    limit.set(file_size(file));
    report("parent");
    ASSERT_EQ(thread_count(), 1u);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        report("child");
        const std::vector<std::string> one{kDropped + std::to_string(EFBIG)};
        ::_exit(log.snapshot() == one ? 0 : 3);
    }
    expect_child_passed(pid);
}

// Every entry dropped: the close still leaves a whole archive, with no
// entries.
TEST(HttpTimingWriteFailure, OnlyEntryDroppedThenCloseLeavesAWholeArchive) {
    FirstEntryDropped archive;
    HttpTiming::close_archive();
    EXPECT_EQ(archived(qv_test::file_text(archive.file)), std::vector<std::string>{});
}

// Another writer's bytes put into the file between the two writes of an
// entry (the entry's part stays), or between the cut of the entry's part
// and the seek back to its start: those bytes stay, the archive stops (no
// later entry, no closing) with an ERROR line.
void expect_other_writers_bytes_kept(bool own_descriptor, bool at_cut) {
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/other.har";
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", file);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    report("first");
    const std::string before = qv_test::file_text(file);
    ASSERT_TRUE(note_archive(file));
    g_other_fd = own_descriptor ? -1 : ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    g_at_cut = at_cut;
    g_armed = true;
    report("broken");
    EXPECT_FALSE(g_armed) << "the entry's write was not cut short";
    EXPECT_FALSE(g_cut_armed) << "the entry's part was not cut";
    if (g_other_fd >= 0) ::close(g_other_fd);
    report("later");
    HttpTiming::close_archive();
    const std::string text = qv_test::file_text(file);
    ASSERT_GE(text.size(), before.size() + kForeign.size()) << text;
    EXPECT_EQ(text.compare(0, before.size(), before), 0) << text;
    EXPECT_EQ(text.substr(text.size() - kForeign.size()), kForeign) << text;
    EXPECT_EQ(text.find("/broken/") != std::string::npos, !at_cut) << text;
    EXPECT_EQ(text.find("/later/"), std::string::npos) << text;
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{kStopped + std::to_string(ENOSPC)});
}

TEST(HttpTimingWriteFailure, SharingProcessWriteInTheEntryIsNeverCut) {
    expect_other_writers_bytes_kept(true, false);
}

TEST(HttpTimingWriteFailure, OtherDescriptorsWriteInTheEntryIsNeverCut) {
    expect_other_writers_bytes_kept(false, false);
}

TEST(HttpTimingWriteFailure, SharingProcessWriteAtTheCutIsNeverOverwritten) {
    expect_other_writers_bytes_kept(true, true);
}

TEST(HttpTimingWriteFailure, OtherDescriptorsWriteAtTheCutIsNeverOverwritten) {
    expect_other_writers_bytes_kept(false, true);
}

// Two pipes between a test and its forked child. After split() each side
// keeps only its own ends, so a side that ends gives the other an end of
// file, not a hang.
class ForkPeer {
public:
    ForkPeer() {
        if (::pipe(m_to_child) != 0 || ::pipe(m_to_parent) != 0) ADD_FAILURE() << "pipe";
    }
    ~ForkPeer() {
        for (int fd : {m_to_child[0], m_to_child[1], m_to_parent[0], m_to_parent[1]})
            if (fd >= 0) ::close(fd);
    }
    ForkPeer(const ForkPeer&) = delete;
    ForkPeer& operator=(const ForkPeer&) = delete;

    void split(bool child) {
        int& unused_in = child ? m_to_parent[0] : m_to_child[0];
        int& unused_out = child ? m_to_child[1] : m_to_parent[1];
        ::close(unused_in);
        ::close(unused_out);
        unused_in = unused_out = -1;
        m_in = child ? m_to_child[0] : m_to_parent[0];
        m_out = child ? m_to_parent[1] : m_to_child[1];
    }
    bool send(char c) const { return ::write(m_out, &c, 1) == 1; }
    bool await(char c) const {
        char got = 0;
        return ::read(m_in, &got, 1) == 1 && got == c;
    }

private:
    int m_to_child[2] = {-1, -1};
    int m_to_parent[2] = {-1, -1};
    int m_in = -1;
    int m_out = -1;
};

ForkPeer* g_peer = nullptr;
bool g_other_wrote = false;

const std::string kWholeUrlTail = "/" + std::string(200, 'x');

// The other process writes its whole entry ('g'), and says when it has ('d').
void let_the_other_write() { g_other_wrote = g_peer->send('g') && g_peer->await('d'); }

// An archive shared by a parent and its forked child: one process's entry
// is cut short, and the other writes a whole entry between that process's
// check of the file and its cut (held open in ftruncate; where no cut
// comes, right after the entry cut short). The other's entry stays in the
// file, and the process whose entry broke stops the archive with its ERROR
// line.
void other_writes_between_check_and_cut(bool child_breaks) {
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/shared.har";
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", file);
    report("first");
    ASSERT_TRUE(note_archive(file));
    ForkPeer peer;
    g_peer = &peer;
    ASSERT_EQ(thread_count(), 1u);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    const bool child = pid == 0;
    peer.split(child);
    bool passed = false;
    {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        if (child != child_breaks) {
            const bool go = peer.await('g');
            report("other");
            passed = go && log.snapshot().empty() && peer.send('d');
        } else {
            g_at_failure = [] {};  // no other bytes at the failing write itself
            g_before_cut = &let_the_other_write;
            g_armed = true;
            report("broken");
            if (g_before_cut != nullptr) run_once(g_before_cut);  // no cut was tried
            passed = !g_armed && g_other_wrote &&
                     log.snapshot() == std::vector<std::string>{kStopped + std::to_string(ENOSPC)};
        }
    }
    if (child) ::_exit(passed ? 0 : 3);
    EXPECT_TRUE(passed) << (child_breaks ? "the other writer's" : "the broken entry's")
                        << " checks";
    expect_child_passed(pid);
    const std::string text = qv_test::file_text(file);
    EXPECT_NE(text.find("/other" + kWholeUrlTail), std::string::npos) << text;
}

TEST(HttpTimingWriteFailure, ParentNeverCutsItsChildsEntry) {
    other_writes_between_check_and_cut(false);
}

TEST(HttpTimingWriteFailure, ChildNeverCutsItsParentsEntry) {
    other_writes_between_check_and_cut(true);
}

// The first entry dropped, then a fork; the parent's next entry (carrying
// the archive's opening) is cut short while the child, held after its read
// of the shared offset, has taken the opening as written; the child writes
// its entry once the parent is done with its own. The archive begins with
// its opening, never with the child's comma, the child's entry is in it, and
// the parent stops the archive with its ERROR line.
TEST(HttpTimingWriteFailure, ChildThatSawTheOpeningBegunNeverWritesFirst) {
    FirstEntryDropped archive;
    ASSERT_TRUE(note_archive(archive.file));
    ForkPeer peer;
    g_peer = &peer;
    ASSERT_EQ(thread_count(), 1u);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    peer.split(pid == 0);
    if (pid == 0) {
        qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
        g_after_offset_read = [] {
            if (!g_peer->send('c') || !g_peer->await('w')) ::_exit(2);
        };
        const bool go = peer.await('g');
        report("child");
        ::_exit(go && g_after_offset_read == nullptr && log.snapshot().empty() ? 0 : 3);
    }
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    // The parent's part is in the file: the child reads the offset now.
    g_at_failure = [] {
        if (!g_peer->send('g') || !g_peer->await('c')) ADD_FAILURE() << "the child did not read";
    };
    g_armed = true;
    report("parent");
    EXPECT_FALSE(g_armed) << "the entry's write was not cut short";
    EXPECT_TRUE(peer.send('w'));
    expect_child_passed(pid);
    const std::string text = qv_test::file_text(archive.file);
    EXPECT_EQ(text.compare(0, 11, "{\"version\":"), 0) << text;
    EXPECT_NE(text.find("/child" + kWholeUrlTail), std::string::npos) << text;
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{kStopped + std::to_string(ENOSPC)});
}

}  // namespace
