// The statement path's own part of the logger's state: the level texts and
// each thread's reference to the published writer. For the logger's units
// only (src/log/vorn_LogRecord.cpp builds statements below the system layer;
// the output units in src/logwrite/ read the reference and publish the
// writer).
//
// Owns: nothing; declares the per-thread writer reference that
// vorn_LogRecord.cpp keeps in each thread's logging state.
// Threads: each thread reads and refreshes its own reference only.
// Must not: include anything of the framework but vorn_Logger.h, so that the
// system and text layers, which log through it, stay below the writer.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

namespace vorn {
namespace Detail {

// Five characters for the levels 0 to 5, "?????" above.
inline const char* log_level_text(uint32_t level) {
    static constexpr const char* kText[6] = {"", "DEBUG", "INFO ", "WARN ", "ERROR", "PANIC"};
    return level <= 5 ? kText[level] : "?????";
}

// The writer state (vorn_Logger.cpp), and a thread's reference to the
// published writer with the generation it was read at.
class LogThread;
struct LogWriterRef {
    std::shared_ptr<LogThread> writer;
    uint64_t gen = std::numeric_limits<uint64_t>::max();
};

// The calling thread's writer reference (vorn_LogRecord.cpp); null once the
// thread's logging state went (while its thread-local destructors run).
LogWriterRef* thread_writer_ref();

}  // namespace Detail
}  // namespace vorn
