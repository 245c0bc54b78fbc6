// A short tour of the market-data message library, as an application uses
// it: find and load the field dictionary, look fields up, hold values of any
// field type, pack exchange date-times and print prices without noise.
//
//   message_tour [CONFIG_DIR]
//
// CONFIG_DIR (default: the CONFIG_PATH search list) holds "field_map.txt".
#include <cstdlib>
#include <iostream>
#include <string>

#include "MD/MD_DateTime.h"
#include "MD/MD_EpochNS.h"
#include "MD/MD_FieldMap.h"
#include "MD/MD_Message.h"
#include "MD/MD_ReusableContainer.h"
#include "MD/MD_TypeMap.h"
#include "MD/MD_Variant.h"
#include "MD/MD_file.h"
#include "MD/MD_numeric.h"

int main(int argc, char** argv) {
    if (argc > 1) ::setenv("CONFIG_PATH", argv[1], 1);

    const std::string found = MD::file_search("field_map.txt", MD::CONFIG_PATH, "", "");
    if (found.empty()) {
        std::cerr << "no field_map.txt along CONFIG_PATH" << std::endl;
        return 1;
    }
    std::cout << "dictionary: " << found << std::endl;

    MD::MD_FieldMap* dictionary = MD::MD_FieldMap::instance();
    MD::MD_TypeMap* types = MD::MD_TypeMap::instance();
    std::cout << dictionary->size() << " fields, largest id " << dictionary->max_id() << std::endl;
    for (const auto& field : *dictionary) {
        auto type = types->findById(field.type);
        std::cout << "  " << field.id << "\t" << field.name << "\t"
                  << (type != types->end() ? type->second.name : std::string("?")) << std::endl;
    }

    // Field values of any type through the dynamic value.
    const MD::FIELDS::FieldID bid = dictionary->nameToId("BID");
    MD::MD_Variant price(100.1);
    MD::MD_Variant size("2500");
    std::cout << dictionary->idToName(bid) << " = " << price << ", size as integer "
              << size.CastInt64() << std::endl;

    // Date-times pack date, time of day and the exchange's GMT offset.
    MD::MD_DateTime traded(20261211, 93000000, -300);
    MD::MD_EpochNS stamp;
    stamp.set_ms(1765443000000ULL);
    std::cout << "traded " << traded << ", stamped " << stamp.get_s() << " s" << std::endl;

    // Prices print through the decimal fraction routines.
    for (double p : {99.99, 1.0 / 3, -0.25})
        std::cout << "price " << MD::frac_double_to_string(p) << std::endl;

    // Build a quote in the compact encoding, send its bytes, decode them.
    std::unique_ptr<MD::MD_Message> quote = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
    quote->addString(dictionary->nameToId("DSPLY_NAME"), std::string("ACME CORP"));
    quote->addDouble(bid, 99.625);
    quote->addInt(dictionary->nameToId("BIDSIZE"), 300);
    quote->addDateTime(dictionary->nameToId("TRADE_DATETIME"), traded);
    std::cout << "encoded " << quote->getSize() << " bytes" << std::endl;
    std::unique_ptr<MD::MD_Message> received =
        MD::MD_Message::createFromBytes(quote->getBinary(), quote->getSize());
    std::cout << *received;
    double bid_price = 0;
    if (received->getDouble(bid, bid_price)) std::cout << "bid " << bid_price << std::endl;

    // A worker can give its messages pools of their own.
    MD::MessageAllocator own_pools(std::make_shared<MD::ReusableContainer<MD::MsgData>>(1),
                                   std::make_shared<MD::ReusableContainer<MD::Optimizer>>(1));
    {
        MD::ReusableContainerWrapper<MD::MsgData> buffer(true, own_pools.data_container);
        buffer->append("\x06", 1);
        std::cout << "pooled buffer holds " << buffer->size() << " byte, capacity "
                  << buffer->capacity() << std::endl;
    }
    return 0;
}
