// Fuzz target for the mInt encoding: decodes arbitrary bytes as an mInt
// message, then walks, reads every field with every typed getter, iterates,
// prints, lists ids, changes a few fields and re-encodes. Any read beyond the
// content shows up under AddressSanitizer; a re-encoding that differs from
// the walked content aborts.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MD/MD_mInt.h"
#include "fuzz_read_all.h"
#include "md_test_dictionary.h"

namespace {

// Loads the standard test dictionary (one field of every value type and a
// few others) once per process; it stays loaded after its files are gone.
void load_dictionary() {
    static const bool loaded = [] {
        md_test::TestDictionary dictionary;
        MD::MD_FieldMap::instance();
        return true;
    }();
    (void)loaded;
}

std::string bytes_of(const MD::MD_Message& msg) {
    return std::string(reinterpret_cast<const char*>(msg.getBinary()), msg.getSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    load_dictionary();
    static const uint8_t none = 0;
    if (data == nullptr) data = &none;
    const uint32_t len = static_cast<uint32_t>(size);

    MD::mInt msg(data, len);
    std::vector<MD::FIELDS::FieldID> ids;
    msg.getFieldIDs(std::back_inserter(ids));
    static const std::vector<MD::FIELDS::FieldID> known = {1,  10, 12, 13, 14, 15, 16, 17, 18,
                                                           19, 20, 22, 30, 31, 32, 40, 999};
    md_fuzz::read_all(msg, known, 30, 31, 32);

    // The walked content is clean: decoding it again changes nothing.
    const std::string encoded = bytes_of(msg);
    MD::mInt again(msg.getBinary(), msg.getSize());
    if (bytes_of(again) != encoded || again.fieldCount() != msg.fieldCount()) std::abort();
    if (msg.getSize() > 0 && msg.getBinary()[0] == MD::PROTOCOLS::MINT) {
        auto decoded = MD::MD_Message::createFromBytes(msg.getBinary(), msg.getSize());
        if (!decoded || bytes_of(*decoded) != encoded) std::abort();
    }

    // Changes over hostile content: copies, removals and updates.
    std::unique_ptr<MD::MD_Message> copy = msg.clone();
    if (bytes_of(*copy) != encoded) std::abort();
    if (!ids.empty()) {
        msg.erase(ids.front());
        // An earlier record of a repeated id is not indexed and stays.
        msg.erase(std::set<MD::FIELDS::FieldID>(ids.begin(), ids.end()));
        msg.getFieldIDs(std::back_inserter(ids));
    }
    copy->updateInt(10, static_cast<int32_t>(size));
    copy->updateString(12, std::string(size % 300, 'x'));
    copy->copyMsg(again);
    std::vector<MD::FIELDS::FieldID> after;
    copy->getFieldIDs(std::back_inserter(after));
    for (MD::FIELDS::FieldID id : after) md_fuzz::read_field(*copy, id);
    return 0;
}
