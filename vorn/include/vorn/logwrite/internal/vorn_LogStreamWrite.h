// Writing the logger's text to its stream, and the account of lines that
// failing writes lose (a full disk, a file-size limit, a broken device).
// Framework-internal: used by the logger's default sink and direct writers.
//
// Every call is made with vorn_logger_lock held; the state is plain data,
// ready before any constructor runs and after the last destructor.
#pragma once

#include <cstddef>
#include <cstdio>

namespace vorn {
namespace Detail {

// Writes `len` bytes to the descriptor of `f` (after anything stdio still
// holds for it), going on after short writes and interrupts. Returns the bytes
// written: fewer than `len` when a write failed, with errno telling why.
size_t log_stream_write(FILE* f, const char* data, size_t len);

// Lines lost to failed writes and not yet reported in the log.
class LogWriteLoss {
public:
    // Counts `lines` lost to error `err`; the count stays at its largest value
    // once it reaches it. The first loss of a failing burst is announced on
    // standard error at once, with `time_text` as its time.
    void lost(size_t lines, int err, const char* time_text);
    // A write landed whole: the burst is over.
    void working() { m_failing = false; }
    // `n` of the lost lines were reported in the log (or dropped unreported).
    void reported(size_t n) { m_count -= n < m_count ? n : m_count; }
    size_t count() const { return m_count; }

private:
    size_t m_count = 0;
    bool m_failing = false;
};

}  // namespace Detail
}  // namespace vorn
