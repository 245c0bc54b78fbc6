// The static factories of MD_Message: a message of the encoding named by the
// first byte of received bytes, an empty message by protocol number, and a
// new message of the preferred encoding read from "message/preferred.conf"
// along CONFIG_PATH. Any thread may call them; they hold no lock of their
// own (the pools lock themselves). The remembered preference is a plain
// process-wide value (MD_ProcessState.h); nothing else is touched.
#include <cstdlib>
#include <fstream>
#include <string>

#include "MD/MD_IterMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_MsgT.h"
#include "MD/MD_file.h"
#include "MD/MD_mInt.h"
#include "MD/private/MD_ProcessState.h"

namespace MD {

namespace {

// Reads the preference file when there is one; returns the remembered value.
uint8_t PreferredProto() {
    uint8_t& preference = process_state::rememberedPreference;
    const std::string path = file_search("message/preferred.conf", CONFIG_PATH);
    if (path.empty()) return preference;
    std::ifstream in(path.c_str());
    std::string token;
    if (!(in >> token)) return preference;
    // Decimal as strtol reads it: no digits gives 0.
    const long number = std::strtol(token.c_str(), nullptr, 10);
    const uint8_t low = static_cast<uint8_t>(static_cast<unsigned long>(number) & 0xFFu);
    if (low >= 1 && low <= PROTOCOLS::MAX) preference = low;
    return preference;
}

}  // namespace

std::unique_ptr<MD_Message> MD_Message::createFromBytes(const uint8_t* buffer, uint32_t size,
                                                        const Allocator& allocator) {
    // Nothing to choose the encoding by.
    if (buffer == nullptr || size == 0) return nullptr;
    switch (buffer[0]) {
        case PROTOCOLS::MINT:
            return std::make_unique<mInt>(buffer, size, allocator);
        case PROTOCOLS::MSGT:
            return std::make_unique<MsgT>(buffer, size, allocator);
        case PROTOCOLS::ITERMAP:
            return std::make_unique<IterMap>(buffer, size, allocator);
        default:
            return nullptr;
    }
}

std::unique_ptr<MD_Message> MD_Message::createFromBytes(const uint8_t* buffer, uint32_t size) {
    return createFromBytes(buffer, size, DEFAULT_ALLOCATOR);
}

std::unique_ptr<MD_Message> MD_Message::createFromPB(uint8_t protocol) {
    switch (protocol) {
        case PROTOCOLS::MINT:
            return std::make_unique<mInt>(true);
        case PROTOCOLS::MSGT:
            return std::make_unique<MsgT>(true);
        case PROTOCOLS::ITERMAP:
            return std::make_unique<IterMap>(true);
        default:
            return nullptr;
    }
}

std::unique_ptr<MD_Message> MD_Message::createPreferred(bool check_initial_only) {
    std::call_once(process_state::initialPreferenceOnce,
                   [] { process_state::initialPreference = PreferredProto(); });
    return createFromPB(check_initial_only ? process_state::initialPreference : PreferredProto());
}

}  // namespace MD
