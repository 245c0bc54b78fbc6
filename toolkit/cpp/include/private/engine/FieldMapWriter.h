// FieldMapWriter: the event handler of the field dictionary request made
// after log-in: writes the received file under "etc/", then hands the
// REQUEST_FILE event on to the application's event handler, failed when the
// request or the write failed, so that an application can wait for its
// dictionary. Runs on the event thread; touches only that file, the
// framework logger and the consumer's settings (for the handler).
#pragma once

#include <string>

#include "Event.h"

namespace Tervane {
namespace Quillora {

class FieldMapWriter {
public:
    static const char* const DIRECTORY;

    // ZQConsumer::EventCallback form; the closure is the consumer's
    // ConsumerSettings (its event handler gets the outcome), or null.
    static void on_file_event(const Event& event, void* closure);
    // Writes the event's "Contents" to `directory` + its "Filename". Logs
    // INFO "Updated <path>" only when every byte was written; ERROR for a
    // failed request, a file name that is not a plain name, a file that
    // cannot be opened or a failed write. True when written; otherwise
    // `failure`, when given, gets the error: the request's own, or
    // ZQ_E_INVAL or ZQ_E_RESOURCE with the text of the ERROR line.
    static bool write(const Event& event, const std::string& directory = DIRECTORY,
                      Error* failure = nullptr);
};

}  // namespace Quillora
}  // namespace Tervane
