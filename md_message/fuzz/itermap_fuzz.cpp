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

void readEverything(const MD::MD_Message& msg) {
    std::vector<uint16_t> ids;
    msg.getFieldIDs(std::back_inserter(ids));
    for (uint16_t id : ids) {
        char c;
        int32_t i;
        int64_t l;
        float f;
        double d;
        MD::MD_Message::String s;
        MD::MD_Message::Buffer b;
        MD::MD_DateTime dt;
        MD::MD_EpochNS ns;
        volatile unsigned sink = 0;
        if (msg.getChar(id, c)) sink += static_cast<unsigned>(c);
        if (msg.getInt(id, i)) sink += static_cast<unsigned>(i);
        if (msg.getInt64(id, l)) sink += static_cast<unsigned>(l);
        if (msg.getFloat(id, f)) sink += f == f;
        if (msg.getDouble(id, d)) sink += d == d;
        if (msg.getString(id, s) && s.size != 0) sink += static_cast<unsigned>(s.ptr[0] + s.ptr[s.size - 1]);
        if (msg.getBuffer(id, b) && b.size != 0) sink += b.ptr[0] + b.ptr[b.size - 1];
        if (msg.getDateTime(id, dt)) sink += static_cast<unsigned>(dt.m_packed);
        if (msg.getEpochNS(id, ns)) sink += static_cast<unsigned>(ns.epoch_ns);
        MD::DATATYPES::TypeID type;
        int size;
        const uint8_t* p = msg.getDataPtr(id, type, size);
        if (p != nullptr && size > 0) sink += p[0] + p[size - 1];
        (void)sink;
    }
    for (MD::MD_Message::const_iterator it = msg.begin(); it != msg.end(); ++it) (void)it->second;
    std::ostringstream printed;
    printed << msg << MD::PriceOutput{&msg};
    double price;
    (void)msg.getWND(12, 13, 14, price);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    loadDictionaryOnce();
    const MD::MD_FieldMap& fmap = *MD::MD_FieldMap::instance();

    // The cursor straight over the input, which is exactly `size` bytes.
    if (size > MD::IterMap::DATA_START) {
        MD::IterMap::Field f(data + 1, data + size, fmap);
        const MD::IterMap::Field end(data + size, data + size, fmap);
        for (; f.ptr() < end.ptr(); f.next()) {
            (void)MD::IterMap::Field::walk_info(reinterpret_cast<const uint8_t*>(f.ptr()), f.available(), fmap);
            volatile int64_t v = static_cast<int64_t>(f) + static_cast<char>(f);
            const MD::MD_Message::String s = static_cast<MD::MD_Message::String>(f);
            const MD::MD_Message::Buffer b = static_cast<MD::MD_Message::Buffer>(f);
            if (s.size != 0) v = v + s.ptr[s.size - 1];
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
        std::unique_ptr<MD::MD_Message> again = MD::MD_Message::createFromBytes(wire.data(), static_cast<uint32_t>(wire.size()));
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
        msg.addBuffer(7, MD::MD_Message::Buffer{data, static_cast<uint16_t>(size > 300 ? 300 : size)});
        readEverything(msg);
        MD::IterMap copy(msg.getBinary(), msg.getSize());
        check(copy.getSize() == msg.getSize());
    }
    return 0;
}
