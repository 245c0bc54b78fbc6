// ConsumerConfig: the consumer's optional configuration file, read once when
// a consumer is built. Touches only the file and the framework logger; no
// lock, no thread.
#pragma once

#include <string>

namespace Tervane {
namespace Quillora {

class ConsumerConfig {
public:
    // Where the consumer looks for its configuration, relative to the
    // process's working directory.
    static const char* const DEFAULT_PATH;

    // Reads the in-house flag ("ZQConsumer.inhouse", default false) from the
    // file at `path`. A missing file logs nothing and gives false; a file
    // that cannot be parsed logs "Can't parse config file [...]" at INFO and
    // gives false. Whenever the file opened, the flag is logged at INFO.
    static bool read_inhouse(const std::string& path = DEFAULT_PATH);
};

}  // namespace Quillora
}  // namespace Tervane
