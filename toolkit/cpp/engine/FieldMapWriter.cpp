// Writing the downloaded field dictionary. The file name comes from the
// server, so only a plain name is accepted: no directory part, no "..".
#include "private/engine/FieldMapWriter.h"

#include <fstream>

#include "private/engine/ConsumerSettings.h"
#include "private/values/EventImpl.h"
#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

// Saves the contents of a file event under this directory and, when a closure is given, passes the
// outcome to that consumer's event handler. The trailing slash matters, because write() joins
// directory and file name by plain concatenation.
const char* const FieldMapWriter::DIRECTORY = "etc/";

namespace {

// Logs `text` at ERROR and keeps it, with `code`, as the write's failure.
bool failed(Error* failure, Error::ErrorCode code, const std::string& text) {
    VORN_ERROR(text);
    if (failure) *failure = Error(code, text);
    return false;
}

}  // namespace

// The closure must be null or point to a live ConsumerSettings, since it is cast back from void*.
// With null the file is still written, but the result is only logged.
void FieldMapWriter::on_file_event(const Event& event, void* closure) {
    Error failure;
    const bool written = write(event, DIRECTORY, &failure);
    if (!closure) return;
    EventImpl::deliver_to(event, written ? Error() : failure,
                          static_cast<const ConsumerSettings*>(closure)->get_event_handler());
}

bool FieldMapWriter::write(const Event& event, const std::string& directory, Error* failure) {
    const std::string filename = event.get_value("Filename");
    // Checked before the name, so a failed request reports its own error even when it carries no
    // usable file name.
    if (event.error().code() != Error::ZQ_NO_ERROR) {
        VORN_ERROR("Error " << event.error().code() << " requesting " << filename << ": "
                            << event.error().description());
        if (failure) *failure = event.error();
        return false;
    }
    // An embedded NUL would cut the path short when the file is opened.
    if (filename.empty() || filename == "." || filename == ".." ||
        filename.find('/') != std::string::npos || filename.find('\0') != std::string::npos)
        return failed(failure, Error::ZQ_E_INVAL,
                      "Refusing to write file with name [" + filename + "]");
    const std::string contents = event.get_value("Contents");
    const std::string path = directory + filename;
    std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) return failed(failure, Error::ZQ_E_RESOURCE, "Unable to open " + path);
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // Closing flushes buffered bytes, so a write error may show only now; fail() must be tested
    // afterwards.
    file.close();
    if (file.fail()) return failed(failure, Error::ZQ_E_RESOURCE, "Unable to write " + path);
    VORN_INFO("Updated " << path);
    return true;
}

}  // namespace Quillora
}  // namespace Tervane
