// FieldMapWriter: the event handler of the field dictionary request made
// after log-in: writes the received file under "etc/". Runs on the event
// thread; touches only that file and the framework logger.
#pragma once

#include <string>

#include "Event.h"

namespace Tervane {
namespace Quillora {

class FieldMapWriter {
public:
    static const char* const DIRECTORY;

    // ZQConsumer::EventCallback form; the closure is unused.
    static void on_file_event(const Event& event, void* closure);
    // Writes the event's "Contents" to `directory` + its "Filename". Logs
    // INFO "Updated <path>" only when every byte was written; ERROR for a
    // failed request, a file name that is not a plain name, a file that
    // cannot be opened or a failed write. True when written.
    static bool write(const Event& event, const std::string& directory = DIRECTORY);
};

}  // namespace Quillora
}  // namespace Tervane
