// Fuzz target of the MsgT encoding: decodes arbitrary bytes, reads every
// field with every typed getter, iterates, prints, lists ids, changes a few
// fields and re-encodes. A fixed dictionary is loaded once per process.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MD/MD_FieldMap.h"
#include "MD/MD_MsgT.h"
#include "fuzz_read_all.h"

namespace {

const char* const kDictionary =
    "F_CHAR 1 CHAR\n"
    "F_INT 10 INT\n"
    "F_STRING 12 STRING\n"
    "F_INT64 13 INT64\n"
    "F_FLOAT 14 FLOAT\n"
    "F_DOUBLE 15 DOUBLE\n"
    "F_BUFFER 16 BUFFER\n"
    "F_DATETIME 17 DATETIME\n"
    "F_EPOCH 18 EPOCH_NSEC\n"
    "F_SHORT 19 SHORT\n"
    "F_UINT 20 UINT\n"
    "PX_WHOLE 30 INT\n"
    "PX_NUM 31 INT\n"
    "PX_DENOM 32 INT\n";

// Writes the dictionary to a temporary directory and points CONFIG_PATH at
// it before the first dictionary use; silences the error reports, which the
// fuzzer would otherwise spend its time printing.
bool setUp() {
    char tmpl[] = "/tmp/msgt_fuzz.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::ofstream(std::string(tmpl) + "/field_map.txt") << kDictionary;
    ::setenv("CONFIG_PATH", tmpl, 1);
    // A stream buffer that discards everything.
    struct NullBuf : std::streambuf {
        int overflow(int c) override { return c; }
    };
    // Never destroyed: the standard streams flush it at exit.
    static NullBuf* const sink = new NullBuf;
    std::cerr.rdbuf(sink);
    MD::MD_FieldMap::instance();
    std::filesystem::remove_all(tmpl);
    return true;
}

void readAll(const MD::MD_Message& msg) { md_fuzz::read_all(msg, {}, 30, 31, 32); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;

    MD::MsgT msg(data, static_cast<uint32_t>(size));
    readAll(msg);

    // The encoding's own cursor over the walked content.
    const uint8_t* const end = msg.getBinary() + msg.getSize();
    for (auto it = msg.begin(); it < msg.end(); ++it) {
        const std::size_t room =
            static_cast<std::size_t>(end - reinterpret_cast<const uint8_t*>(it->data_ptr()));
        if (it->size() > room) std::abort();  // the walk leaves only whole fields
        if (it->size() >= 8) {
            const int64_t wide = *it;
            (void)wide;
        }
        const MD::MD_Message::String text = *it;
        (void)text;
    }

    // Re-encode: loading the walked bytes again cuts nothing.
    MD::MsgT again(msg.getBinary(), msg.getSize());
    if (again.getSize() != msg.getSize() ||
        std::memcmp(again.getBinary(), msg.getBinary(), msg.getSize()) != 0)
        std::abort();
    if (msg.getBinary()[0] == MD::PROTOCOLS::MSGT) {
        auto made = MD::MD_Message::createFromBytes(msg.getBinary(), msg.getSize());
        if (made == nullptr || made->protocol() != MD::PROTOCOLS::MSGT) std::abort();
        readAll(*made);
    }

    // Changes on received content: update, erase one and several, add.
    std::vector<uint16_t> ids;
    msg.getFieldIDs(std::back_inserter(ids));
    if (!ids.empty()) {
        msg.updateInt(ids.front(), 7);
        msg.updateString(ids.back(), std::string("xyz"));
        msg.erase(ids[ids.size() / 2]);
        msg.erase(std::set<uint16_t>(ids.begin(), ids.end()));
    }
    msg.addDouble(15, 1.5);
    msg.updateEpochNS(18, MD::MD_EpochNS{5});
    readAll(msg);
    MD::MsgT copy(msg);
    readAll(copy);
    return 0;
}
