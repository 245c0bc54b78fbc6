// The hand-over of a received message from the toolkit library to a C
// caller of libquorvet: the toolkit decodes with its own compiled-in copy of
// the message code into its workers' pools, moves the buffer and field index
// into a message made by MD_Message_new_mInt, and deletes that handle after
// the callback. Both libraries are loaded here, as in an application.
#include <dlfcn.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

#include <gtest/gtest.h>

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

typedef std::unique_ptr<MD::MD_Message> (*DecodeFn)(const uint8_t*, uint32_t, const MD::MessageAllocator&);

// The toolkit library's own copy of the byte-level factory.
DecodeFn toolkit_decoder() {
    void* toolkit = loaded("libquillora.so.0");
    if (toolkit == nullptr) return nullptr;
    return reinterpret_cast<DecodeFn>(
        ::dlsym(toolkit, "_ZN2MD10MD_Message15createFromBytesEPKhjRKNS_16MessageAllocatorE"));
}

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

TEST(Handoff, BothLibrariesShareOneDictionaryAndOnePoolSet) {
    md_test::TestDictionary dictionary;
    void* quorvet = loaded("libquorvet.so.0");
    void* toolkit = loaded("libquillora.so.0");
    ASSERT_NE(quorvet, nullptr);
    ASSERT_NE(toolkit, nullptr);

    // The dictionary pointer is one object in the process, whichever library asks.
    const char* dictionary_slot = "_ZN2MD11MD_FieldMap10m_instanceE";
    ASSERT_NE(::dlsym(quorvet, dictionary_slot), nullptr);
    EXPECT_EQ(::dlsym(quorvet, dictionary_slot), ::dlsym(toolkit, dictionary_slot));
    const char* name = nullptr;
    ASSERT_TRUE(MD_FieldMap_id_to_name(F_INT, &name));
    EXPECT_EQ(name, MD::MD_FieldMap::instance()->idToName(F_INT).c_str());
    EXPECT_EQ(MD_FieldMap_size(), MD::MD_FieldMap::instance()->size());

    // Each library carries the process-wide pools and the walk's report
    // counters as unique symbols, which the dynamic linker makes one object
    // whichever library asks.
    for (const char* shared_object : {
             "_ZZN2MD6detail15ProcessWidePoolINS_7MsgDataEE8instanceEvE6holder",
             "_ZZN2MD6detail15ProcessWidePoolINS_9OptimizerEE8instanceEvE6holder",
             "_ZN2MD6detail15ProcessWidePoolINS_7MsgDataEE11s_destroyedE",
             "_ZN2MD6detail15ProcessWidePoolINS_9OptimizerEE11s_destroyedE",
             "_ZZN2MD10MD_Message15badFieldReportsENS_9PROTOCOLS11MsgProtocolEE4mint",
             "_ZZN2MD10MD_Message15badFieldReportsENS_9PROTOCOLS11MsgProtocolEE7itermap",
             "_ZZN2MD10MD_Message15badFieldReportsENS_9PROTOCOLS11MsgProtocolEE4msgt"}) {
        SCOPED_TRACE(shared_object);
        ASSERT_NE(::dlsym(quorvet, shared_object), nullptr);
        EXPECT_EQ(::dlsym(quorvet, shared_object), ::dlsym(toolkit, shared_object));
    }

    // So a buffer that libquorvet's C side gives back is the next one that
    // the toolkit's copy draws (the pools are LIFO).
    MD_MessageHandle* handle = MD_Message_new_mInt();
    ASSERT_NE(handle, nullptr);
    const unsigned char* c_side_bytes = nullptr;
    ASSERT_TRUE(MD_Message_get_binary(handle, &c_side_bytes));
    MD_Message_delete(handle);

    DecodeFn decode = toolkit_decoder();
    ASSERT_NE(decode, nullptr);
    const uint8_t header[] = {MD::PROTOCOLS::MINT};
    std::unique_ptr<MD::MD_Message> toolkit_side = decode(header, 1, MD::MD_Message::DEFAULT_ALLOCATOR);
    ASSERT_NE(toolkit_side, nullptr);
    EXPECT_EQ(toolkit_side->getBinary(), c_side_bytes);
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
