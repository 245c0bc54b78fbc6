// The HTTP archive when an entry's write fails: a file-size limit hit
// during an entry (the first, with the archive's opening, or a later one)
// leaves no part of it in the file, and the archive goes on whole once the
// limit is lifted; bytes another writer put into the file while an entry's
// write was under way are never cut, and the archive stops there. The
// `write` of this file (its own executable) puts that other write in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qv_log_capture.h"
#include "qv_test_util.h"
#include "vorn/http/vorn_HttpTiming.h"
#include "vorn/json/vorn_JsonReader.h"
#include "vorn/json/vorn_JsonValue.h"

namespace {

// The other writer: armed for the archive's file, this process's next write
// there writes half of what it was given and returns; the write after it
// first puts kForeign into the file (through the same descriptor, as a
// process sharing it would, or through a descriptor of its own) and then
// fails with ENOSPC.
const std::string kForeign = "<another writer's bytes>";
bool g_armed = false;
dev_t g_dev = 0;
ino_t g_ino = 0;
int g_other_fd = -1;  // -1: through the archive's own descriptor
int g_calls = 0;

ssize_t real_write(int fd, const void* p, size_t n) { return ::syscall(SYS_write, fd, p, n); }

bool is_archive(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && st.st_dev == g_dev && st.st_ino == g_ino;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* p, size_t n) {
    if (!g_armed || !is_archive(fd)) return real_write(fd, p, n);
    if (g_calls++ == 0) return real_write(fd, p, n / 2);
    g_armed = false;
    real_write(g_other_fd >= 0 ? g_other_fd : fd, kForeign.data(), kForeign.size());
    errno = ENOSPC;
    return -1;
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

// The limit hit part-way through the first entry (its write carries the
// archive's opening), part-way through a later one, and right at a later
// one's start: each is dropped whole with an ERROR line, the file keeps
// only what it had before it, and after the limit is lifted the next entry
// (the first again with the opening, and no comma before it) and the
// closing make one whole archive.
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
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{efbig, efbig, efbig}));
}

// Every entry dropped: the close still leaves a whole archive, with no
// entries.
TEST(HttpTimingWriteFailure, OnlyEntryDroppedThenCloseLeavesAWholeArchive) {
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/empty.har";
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", file);
    {
        FileSizeLimit limit;
        limit.set(100);
        report("first");
    }
    HttpTiming::close_archive();
    EXPECT_EQ(archived(qv_test::file_text(file)), std::vector<std::string>{});
}

// Another writer's bytes put into the file between the two writes of an
// entry: the entry's part and those bytes stay, the archive stops (no later
// entry, no closing) with an ERROR line.
void expect_other_writers_bytes_kept(bool own_descriptor) {
    qv_test::TempDir dir;
    const std::string file = dir.str() + "/other.har";
    qv_test::ScopedEnv env("HTTP_TIMING_ARCHIVE_FILENAME", file);
    qv_test::LogCapture log(vorn::VORN_LOG_ERROR);
    report("first");
    const std::string before = qv_test::file_text(file);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    g_dev = st.st_dev;
    g_ino = st.st_ino;
    g_other_fd = own_descriptor ? -1 : ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    g_armed = true;
    report("broken");
    EXPECT_FALSE(g_armed) << "the entry's write was not cut short";
    if (g_other_fd >= 0) ::close(g_other_fd);
    report("later");
    HttpTiming::close_archive();
    const std::string text = qv_test::file_text(file);
    ASSERT_GT(text.size(), before.size() + kForeign.size()) << text;
    EXPECT_EQ(text.compare(0, before.size(), before), 0) << text;
    EXPECT_EQ(text.substr(text.size() - kForeign.size()), kForeign) << text;
    EXPECT_NE(text.find("/broken/"), std::string::npos) << text;
    EXPECT_EQ(text.find("/later/"), std::string::npos) << text;
    EXPECT_EQ(log.snapshot(),
              (std::vector<std::string>{
                  "HTTP_TIMING: archive stopped, an entry's write failed part-way E:" +
                  std::to_string(ENOSPC)}));
}

TEST(HttpTimingWriteFailure, SharingProcessWriteInTheEntryIsNeverCut) {
    expect_other_writers_bytes_kept(true);
}

TEST(HttpTimingWriteFailure, OtherDescriptorsWriteInTheEntryIsNeverCut) {
    expect_other_writers_bytes_kept(false);
}

}  // namespace
