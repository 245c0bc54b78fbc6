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
#include "../../testing/include/md_test_dictionary.h"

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

void read_all(const MD::MD_Message& msg, MD::FIELDS::FieldID id) {
    char c;
    int32_t i;
    int64_t i64;
    float f;
    double d;
    MD::MD_Message::String s;
    MD::MD_Message::Buffer b;
    MD::MD_DateTime dt;
    MD::MD_EpochNS e;
    std::string text;
    volatile unsigned sink = 0;
    if (msg.getChar(id, c)) sink = sink + static_cast<unsigned char>(c);
    if (msg.getInt(id, i)) sink = sink + static_cast<unsigned>(i);
    if (msg.getInt64(id, i64)) sink = sink + static_cast<unsigned>(i64);
    if (msg.getFloat(id, f)) sink = sink + (f == f);
    if (msg.getDouble(id, d)) sink = sink + (d == d);
    if (msg.getString(id, s)) {
        for (uint16_t k = 0; k < s.size; ++k) sink = sink + static_cast<unsigned char>(s.ptr[k]);
    }
    if (msg.getBuffer(id, b)) {
        for (uint16_t k = 0; k < b.size; ++k) sink = sink + b.ptr[k];
    }
    if (msg.getDateTime(id, dt)) sink = sink + static_cast<unsigned>(dt.m_packed);
    if (msg.getEpochNS(id, e)) sink = sink + static_cast<unsigned>(e.epoch_ns);
    msg.getString(id, text);
    MD::MD_Variant v;
    msg.get(id, v);
    MD::DATATYPES::TypeID type;
    int size;
    if (const uint8_t* p = msg.getDataPtr(id, type, size)) {
        for (int k = 0; k < size; ++k) sink = sink + p[k];
    }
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
    static const MD::FIELDS::FieldID known[] = {1, 10, 12, 13, 14, 15, 16, 17, 18, 19, 20, 22, 30, 31, 32, 40, 999};
    for (MD::FIELDS::FieldID id : ids) read_all(msg, id);
    for (MD::FIELDS::FieldID id : known) read_all(msg, id);
    for (auto it = msg.begin(); it != msg.end(); ++it) (void)it->second;
    double price;
    msg.getWND(30, 31, 32, price);
    std::ostringstream out;
    out << msg << MD::PriceOutput{&msg};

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
    for (MD::FIELDS::FieldID id : after) read_all(*copy, id);
    return 0;
}
