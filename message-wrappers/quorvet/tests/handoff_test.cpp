// The hand-over of a received message from the toolkit library to a C
// caller of libquorvet: the toolkit decodes with its own compiled-in copy of
// the message code into its workers' pools, moves the buffer and field index
// into a message made by MD_Message_new_mInt, and deletes that handle after
// the callback. Both libraries are loaded here, as in an application. The
// toolkit's copy is private to it, so the test finds it in the toolkit's
// symbol table.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <type_traits>

#include "MD/MD_Message.h"
#include "MD/MD_mInt.h"
#include "md_test_dictionary.h"
#include "quorvet/quorvet.h"

namespace {

using md_test::F_DOUBLE;
using md_test::F_INT;
using md_test::F_STRING;

// The toolkit reaches the message through the handle's first and only member.
static_assert(offsetof(MD_MessageHandle, ptr) == 0);
static_assert(sizeof(MD_MessageHandle) == sizeof(MD::MD_Message*));
static_assert(std::is_standard_layout_v<MD_MessageHandle>);
static_assert(offsetof(MD_DateTimeHandle, ptr) == 0);
static_assert(sizeof(MD_DateTimeHandle) == sizeof(MD::MD_DateTime*));
// The views of the C interface are the message's own.
static_assert(sizeof(String) == sizeof(MD::MD_Message::String));
static_assert(offsetof(String, size) == offsetof(MD::MD_Message::String, size));
static_assert(sizeof(Buffer) == sizeof(MD::MD_Message::Buffer));
static_assert(offsetof(Buffer, size) == offsetof(MD::MD_Message::Buffer, size));

void* loaded(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD); }

// A symbol of a loaded library's full symbol table (local ones included).
struct TableSymbol {
    bool found = false;
    bool defined = false;
    void* address = nullptr;
};

TableSymbol symbol_table_entry(void* handle, const std::string& name) {
    TableSymbol result;
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return result;
    // The libraries of a sanitizer build are large: read each file once.
    static std::map<std::string, std::string> images;
    std::string& image = images[map->l_name];
    if (image.empty()) {
        std::ifstream file(map->l_name, std::ios::binary | std::ios::ate);
        image.assign(static_cast<std::size_t>(file.tellg()), '\0');
        file.seekg(0).read(&image[0], static_cast<std::streamsize>(image.size()));
    }
    if (image.size() < sizeof(Elf64_Ehdr)) return result;
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_SYMTAB) continue;
        const char* names = image.data() + sections[sections[i].sh_link].sh_offset;
        const auto* symbols =
            reinterpret_cast<const Elf64_Sym*>(image.data() + sections[i].sh_offset);
        for (std::size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Sym); ++k) {
            if (std::strcmp(name.c_str(), names + symbols[k].st_name) != 0) continue;
            result.found = true;
            result.defined = symbols[k].st_shndx != SHN_UNDEF;
            if (result.defined)
                result.address = reinterpret_cast<void*>(map->l_addr + symbols[k].st_value);
            if (result.defined) return result;
        }
    }
    return result;
}

// The file of the loaded library that holds `address`.
std::string holder_of(const void* address) {
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}

typedef std::unique_ptr<MD::MD_Message> (*DecodeFn)(const uint8_t*, uint32_t,
                                                    const MD::MessageAllocator&);
const char* const k_decoder = "_ZN2MD10MD_Message15createFromBytesEPKhjRKNS_16MessageAllocatorE";

// The toolkit library's own copy of the byte-level factory.
DecodeFn toolkit_decoder() {
    void* toolkit = loaded("libquillora.so.0");
    if (toolkit == nullptr) return nullptr;
    return reinterpret_cast<DecodeFn>(symbol_table_entry(toolkit, k_decoder).address);
}

// Reaches the walk's report counters, which the message keeps protected.
struct ReportCounters : MD::MD_Message {
    using MD::MD_Message::s_badFieldReports;
};

// mInt bytes of three fields, as a feed message arrives.
std::vector<uint8_t> received_bytes() {
    MD::mInt built(true);
    EXPECT_TRUE(built.addInt(F_INT, 250));
    EXPECT_TRUE(built.addString(F_STRING, std::string("IBM")));
    EXPECT_TRUE(built.addDouble(F_DOUBLE, 101.25));
    return std::vector<uint8_t>(built.getBinary(), built.getBinary() + built.getSize());
}

// A worker's pools, as the toolkit makes them.
struct WorkerPools {
    std::shared_ptr<MD::ReusableContainer<MD::MsgData>> data =
        std::make_shared<MD::ReusableContainer<MD::MsgData>>(1);
    std::shared_ptr<MD::ReusableContainer<MD::Optimizer>> index =
        std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1);
    MD::MessageAllocator allocator() const { return MD::MessageAllocator(data, index); }
};

TEST(Handoff, ProcessWideStateIsLibquorvetsAlone) {
    void* quorvet = loaded("libquorvet.so.0");
    void* toolkit = loaded("libquillora.so.0");
    ASSERT_NE(quorvet, nullptr);
    ASSERT_NE(toolkit, nullptr);
    const std::string quorvet_file = holder_of(::dlsym(quorvet, "MD_Message_new_mInt"));
    ASSERT_NE(quorvet_file, "");

    // Dictionary, type table, default allocators, pools, report counters and
    // encoding preference: libquorvet defines each, the toolkit none.
    for (const char* state :
         {"_ZN2MD11MD_FieldMap10m_instanceE", "_ZN2MD11MD_FieldMap6m_lockE",
          "_ZN2MD10MD_TypeMap10s_instanceE", "_ZN2MD10MD_TypeMap6m_lockE",
          "_ZN2MD10MD_Message17DEFAULT_ALLOCATORE", "_ZN2MD16MessageAllocator17DEFAULT_ALLOCATORE",
          "_ZN2MD17ReusableContainerINS_7MsgDataEE11processWideEv",
          "_ZN2MD17ReusableContainerINS_9OptimizerEE11processWideEv",
          "_ZN2MD10MD_Message17s_badFieldReportsE", "_ZN2MD13process_state20rememberedPreferenceE",
          "_ZN2MD13process_state21initialPreferenceOnceE",
          "_ZN2MD13process_state17initialPreferenceE"}) {
        SCOPED_TRACE(state);
        EXPECT_EQ(holder_of(::dlsym(quorvet, state)), quorvet_file);
        EXPECT_FALSE(symbol_table_entry(toolkit, state).defined);
    }

    // The toolkit keeps its copy of the message code to itself: a caller
    // that asks it for a message symbol gets libquorvet's.
    const TableSymbol own_copy = symbol_table_entry(toolkit, k_decoder);
    ASSERT_TRUE(own_copy.defined);
    EXPECT_NE(holder_of(own_copy.address), quorvet_file);
    EXPECT_EQ(::dlsym(toolkit, k_decoder), ::dlsym(quorvet, k_decoder));
}

TEST(Handoff, BothLibrariesShareOneDictionaryPoolSetAndReportCount) {
    md_test::TestDictionary dictionary;
    const char* name = nullptr;
    ASSERT_TRUE(MD_FieldMap_id_to_name(F_INT, &name));
    EXPECT_EQ(name, MD::MD_FieldMap::instance()->idToName(F_INT).c_str());
    EXPECT_EQ(MD_FieldMap_size(), MD::MD_FieldMap::instance()->size());
    DecodeFn decode = toolkit_decoder();
    ASSERT_NE(decode, nullptr);

    // A buffer that libquorvet's C side gives back is the next one that the
    // toolkit's copy draws (the pools are LIFO).
    MD_MessageHandle* handle = MD_Message_new_mInt();
    ASSERT_NE(handle, nullptr);
    const unsigned char* c_side_bytes = nullptr;
    ASSERT_TRUE(MD_Message_get_binary(handle, &c_side_bytes));
    MD_Message_delete(handle);
    const uint8_t header[] = {MD::PROTOCOLS::MINT};
    std::unique_ptr<MD::MD_Message> toolkit_side =
        decode(header, 1, MD::MD_Message::DEFAULT_ALLOCATOR);
    ASSERT_NE(toolkit_side, nullptr);
    EXPECT_EQ(toolkit_side->getBinary(), c_side_bytes);

    // The toolkit's copy reads the dictionary that libquorvet loaded, and
    // counts its bad-field reports on libquorvet's counter.
    const std::vector<uint8_t> wire = received_bytes();
    EXPECT_EQ(decode(wire.data(), wire.size(), MD::MD_Message::DEFAULT_ALLOCATOR)->fieldCount(),
              3u);
    const unsigned before = ReportCounters::s_badFieldReports[0].load();
    const uint8_t unknown_field[] = {MD::PROTOCOLS::MINT, 0xE7, 0x03, 1, 9};  // id 999
    testing::internal::CaptureStderr();
    EXPECT_TRUE(
        decode(unknown_field, sizeof unknown_field, MD::MD_Message::DEFAULT_ALLOCATOR)->empty());
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReportCounters::s_badFieldReports[0].load(), before + 1);
}

TEST(Handoff, ReceivedMessageMovesIntoACHandleWithoutACopy) {
    md_test::TestDictionary dictionary;
    const std::vector<uint8_t> wire = received_bytes();
    WorkerPools pools;
    DecodeFn decode = toolkit_decoder();
    ASSERT_NE(decode, nullptr);
    std::unique_ptr<MD::MD_Message> received = decode(wire.data(), wire.size(), pools.allocator());
    ASSERT_NE(received, nullptr);
    const uint8_t* received_buffer = received->getBinary();

    // What the toolkit does for each C callback.
    MD_MessageHandle* handle = MD_Message_new_mInt();
    ASSERT_NE(handle, nullptr);
    const unsigned char* empty_buffer = nullptr;
    ASSERT_TRUE(MD_Message_get_binary(handle, &empty_buffer));
    received->swap(*handle->ptr);

    // The callback reads the received content through the handle.
    const unsigned char* bytes = nullptr;
    ASSERT_TRUE(MD_Message_get_binary(handle, &bytes));
    EXPECT_EQ(bytes, received_buffer);
    EXPECT_EQ(MD_Message_get_size(handle), wire.size());
    EXPECT_EQ(MD_Message_field_count(handle), 3u);
    int volume = 0;
    EXPECT_TRUE(MD_Message_get_int(handle, F_INT, &volume));
    EXPECT_EQ(volume, 250);
    const char* symbol = nullptr;
    ASSERT_TRUE(MD_Message_get_cstring(handle, F_STRING, &symbol));
    EXPECT_STREQ(symbol, "IBM");
    double price = 0;
    EXPECT_TRUE(MD_Message_get_double(handle, F_DOUBLE, &price));
    EXPECT_EQ(price, 101.25);

    // The toolkit's message now holds the handle's empty buffer.
    EXPECT_EQ(received->getBinary(), empty_buffer);
    EXPECT_TRUE(received->empty());

    // Deleting the handle gives the received buffer back to the worker's pool.
    MD_Message_delete(handle);
    MD::MsgData* back = pools.data->get();
    EXPECT_EQ(back->data(), received_buffer);
    pools.data->giveBack(back);

    // And the toolkit's message returns the empty one to the process-wide pool.
    received.reset();
    MD::MsgData* shared = MD::ReusableContainer<MD::MsgData>::processWide()->get();
    EXPECT_EQ(shared->data(), empty_buffer);
    MD::ReusableContainer<MD::MsgData>::processWide()->giveBack(shared);
}

TEST(Handoff, HandleKeepsTheWorkerPoolsAliveUntilDeleted) {
    md_test::TestDictionary dictionary;
    const std::vector<uint8_t> wire = received_bytes();
    auto pools = std::make_unique<WorkerPools>();
    std::weak_ptr<MD::ReusableContainer<MD::MsgData>> data_pool = pools->data;
    std::weak_ptr<MD::ReusableContainer<MD::Optimizer>> index_pool = pools->index;

    DecodeFn decode = toolkit_decoder();
    ASSERT_NE(decode, nullptr);
    std::unique_ptr<MD::MD_Message> received = decode(wire.data(), wire.size(), pools->allocator());
    ASSERT_NE(received, nullptr);
    MD_MessageHandle* handle = MD_Message_new_mInt();
    ASSERT_NE(handle, nullptr);
    received->swap(*handle->ptr);

    // The worker and its message go first (a consumer shutting down).
    received.reset();
    pools.reset();
    EXPECT_FALSE(data_pool.expired());
    EXPECT_FALSE(index_pool.expired());

    int volume = 0;
    EXPECT_TRUE(MD_Message_get_int(handle, F_INT, &volume));
    EXPECT_EQ(volume, 250);
    MD_Message_delete(handle);
    EXPECT_TRUE(data_pool.expired());
    EXPECT_TRUE(index_pool.expired());
}

}  // namespace
