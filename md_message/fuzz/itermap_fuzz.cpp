// Fuzz target for the IterMap encoding: decodes arbitrary bytes, walks them
// with the bounded field cursor, reads every field with every typed getter,
// iterates, prints, lists ids, changes fields, and re-encodes. Decoded bytes
// must decode again to the same bytes and the same ids.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "MD/MD_FieldMap.h"
#include "MD/MD_IterMap.h"
#include "MD/MD_Message.h"
#include "fuzz_read_all.h"

namespace {

// One field of every value type plus two types without typed accessors.
const char kDictionary[] =
    "F_CHAR 1 CHAR\nF_INT 2 INT\nF_STRING 3 STRING\nF_INT64 4 INT64\nF_FLOAT 5 FLOAT\n"
    "F_DOUBLE 6 DOUBLE\nF_BUFFER 7 BUFFER\nF_DATETIME 8 DATETIME\nF_EPOCH 9 EPOCH_NSEC\n"
    "F_SHORT 10 SHORT\nF_UINT 11 UINT\nF_WHOLE 12 INT\nF_NUM 13 INT\nF_DENOM 14 INT\n";

void loadDictionaryOnce() {
    static bool loaded = [] {
        char dir[] = "/tmp/itermap_fuzz.XXXXXX";
        if (::mkdtemp(dir) == nullptr) std::abort();
        const std::string path = std::string(dir) + "/field_map.txt";
        FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) std::abort();
        std::fputs(kDictionary, f);
        std::fclose(f);
        ::setenv("CONFIG_PATH", dir, 1);
        MD::MD_FieldMap::instance();
        ::unlink(path.c_str());
        ::rmdir(dir);
        // The reports are expected by the thousand; keep them off the
        // terminal (sanitizer reports go to the descriptor, not this stream).
        std::cerr.rdbuf(nullptr);
        return true;
    }();
    (void)loaded;
}

void check(bool ok) {
    if (!ok) std::abort();
}

void readEverything(const MD::MD_Message& msg) { md_fuzz::read_all(msg, {}, 12, 13, 14); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    loadDictionaryOnce();
    const MD::MD_FieldMap& fmap = *MD::MD_FieldMap::instance();

    // The cursor straight over the input, which is exactly `size` bytes.
    if (size > MD::IterMap::DATA_START) {
        MD::IterMap::Field f(data + 1, data + size, fmap);
        const MD::IterMap::Field end(data + size, data + size, fmap);
        for (; f.ptr() < end.ptr(); f.next()) {
            (void)MD::IterMap::Field::walk_info(reinterpret_cast<const uint8_t*>(f.ptr()),
                                                f.available(), fmap);
            const int64_t wide = f;
            const char narrow = f;
            // Unsigned: sums of arbitrary values wrap rather than overflow.
            volatile uint64_t v = static_cast<uint64_t>(wide) + static_cast<unsigned char>(narrow);
            const MD::MD_Message::String s = f;
            const MD::MD_Message::Buffer b = f;
            if (s.size != 0) v = v + static_cast<unsigned char>(s.ptr[s.size - 1]);
            if (b.size != 0) v = v + b.ptr[b.size - 1];
            (void)v;
        }
    }

    MD::IterMap msg(data, static_cast<uint32_t>(size));
    readEverything(msg);
    for (MD::IterMap::iterator it = msg.begin(); it < msg.end(); ++it) check(it->isValid());

    // Re-encode: what survived the walk decodes again unchanged.
    std::vector<uint16_t> ids;
    msg.getFieldIDs(std::back_inserter(ids));
    std::vector<uint8_t> wire(msg.getBinary(), msg.getBinary() + msg.getSize());
    if (!wire.empty()) {
        wire[0] = MD::PROTOCOLS::ITERMAP;
        std::unique_ptr<MD::MD_Message> again =
            MD::MD_Message::createFromBytes(wire.data(), static_cast<uint32_t>(wire.size()));
        check(again != nullptr && again->getSize() == wire.size());
        check(std::equal(wire.begin() + 1, wire.end(), again->getBinary() + 1));
        std::vector<uint16_t> again_ids;
        again->getFieldIDs(std::back_inserter(again_ids));
        check(again_ids == ids);
    }

    // Changes on the decoded message keep it decodable.
    if (!ids.empty()) {
        msg.updateString(3, MD::MD_Message::String{"xyz", 3});
        msg.updateInt(2, 7);
        msg.erase(ids.front());
        msg.erase(std::vector<uint16_t>(ids.begin(), ids.begin() + ids.size() / 2));
        msg.addBuffer(7,
                      MD::MD_Message::Buffer{data, static_cast<uint16_t>(size > 300 ? 300 : size)});
        readEverything(msg);
        MD::IterMap copy(msg.getBinary(), msg.getSize());
        check(copy.getSize() == msg.getSize());
    }
    return 0;
}
