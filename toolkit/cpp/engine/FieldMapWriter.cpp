// Writing the downloaded field dictionary. The file name comes from the
// server, so only a plain name is accepted: no directory part, no "..".
#include "private/engine/FieldMapWriter.h"

#include <fstream>

#include "vorn/log/vorn_Logger.h"

namespace Tervane {
namespace Quillora {

const char* const FieldMapWriter::DIRECTORY = "etc/";

void FieldMapWriter::on_file_event(const Event& event, void*) { write(event); }

bool FieldMapWriter::write(const Event& event, const std::string& directory) {
    const std::string filename = event.get_value("Filename");
    if (event.error().code() != Error::ZQ_NO_ERROR) {
        VORN_ERROR("Error " << event.error().code() << " requesting " << filename << ": "
                            << event.error().description());
        return false;
    }
    if (filename.empty() || filename == "." || filename == ".." ||
        filename.find('/') != std::string::npos || filename.find('\0') != std::string::npos) {
        VORN_ERROR("Refusing to write file with name [" << filename << "]");
        return false;
    }
    const std::string contents = event.get_value("Contents");
    const std::string path = directory + filename;
    std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!file.is_open()) {
        VORN_ERROR("Unable to open " << path);
        return false;
    }
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    file.close();
    if (file.fail()) {
        VORN_ERROR("Unable to write " << path);
        return false;
    }
    VORN_INFO("Updated " << path);
    return true;
}

}  // namespace Quillora
}  // namespace Tervane
