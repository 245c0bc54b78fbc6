// The consumer's configuration file, parsed with Boost.Program_options in its
// configuration-file syntax; unknown keys are allowed and ignored.
#include "private/engine/ConsumerConfig.h"

#include <boost/program_options.hpp>
#include <exception>
#include <fstream>

#include "vorn/log/vorn_Logger.h"

namespace po = boost::program_options;

namespace Tervane {
namespace Quillora {

// Looks up one boolean, ZQConsumer.inhouse, in a configuration file and answers false when the
// file can't be opened, the key is absent or parsing throws.
const char* const ConsumerConfig::DEFAULT_PATH = "./etc/hxqzq.cfg";

bool ConsumerConfig::read_inhouse(const std::string& path) {
    std::ifstream file(path);
    // Returns before the log line at the end, so a file that can't be opened leaves no trace of
    // the flag.
    if (!file.is_open()) return false;

    bool inhouse = false;
    po::options_description description("ConsumerConfig");
    // The default keeps as<bool>() below from throwing when the file lacks the key.
    description.add_options()("ZQConsumer.inhouse", po::value<bool>()->default_value(false),
                              "Sets the inhouse flag");
    try {
        bool parsed = false;
        po::variables_map values;
        po::store(po::parse_config_file(file, description, true), values);
        po::notify(values);
        parsed = values["ZQConsumer.inhouse"].as<bool>();
        // Reached only if nothing above threw, so a bad value leaves false.
        inhouse = parsed;
    } catch (const std::exception& e) {
        VORN_INFO("Can't parse config file [" << e.what() << "]");
    }
    VORN_INFO("Inhouse flag is set to : " << (inhouse ? "true" : "false"));
    return inhouse;
}

}  // namespace Quillora
}  // namespace Tervane
