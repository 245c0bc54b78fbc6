// Shared by the message fuzz targets: reads one message every way a caller
// can (every typed getter on every listed id, the text and dynamic-value
// forms, the raw data pointer, iteration, both printer styles, the price
// helper), touching the first and last byte of every view so that
// AddressSanitizer sees any read beyond the content.
#pragma once

#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "MD/MD_Message.h"

namespace md_fuzz {

inline void read_field(const MD::MD_Message& msg, MD::FIELDS::FieldID id) {
    char c;
    int32_t i;
    int64_t l;
    float f;
    double d;
    MD::MD_Message::String s;
    MD::MD_Message::Buffer b;
    MD::MD_DateTime dt;
    MD::MD_EpochNS e;
    volatile unsigned sink = 0;
    if (msg.getChar(id, c)) sink = sink + static_cast<unsigned char>(c);
    if (msg.getInt(id, i)) sink = sink + static_cast<unsigned>(i);
    if (msg.getInt64(id, l)) sink = sink + static_cast<unsigned>(l);
    if (msg.getFloat(id, f)) sink = sink + (f == f);
    if (msg.getDouble(id, d)) sink = sink + (d == d);
    if (msg.getString(id, s) && s.size != 0)
        sink = sink + static_cast<unsigned char>(s.ptr[0]) +
               static_cast<unsigned char>(s.ptr[s.size - 1]);
    if (msg.getBuffer(id, b) && b.size != 0) sink = sink + b.ptr[0] + b.ptr[b.size - 1];
    if (msg.getDateTime(id, dt)) sink = sink + static_cast<unsigned>(dt.m_packed);
    if (msg.getEpochNS(id, e)) sink = sink + static_cast<unsigned>(e.epoch_ns);
    std::string text;
    msg.getString(id, text);
    MD::MD_Variant v;
    msg.get(id, v);
    MD::DATATYPES::TypeID type;
    int size;
    const uint8_t* p = msg.getDataPtr(id, type, size);
    if (p != nullptr && size > 0) sink = sink + p[0] + p[size - 1];
    (void)sink;
}

// Reads every field the message lists plus `extra_ids`, iterates, prints in
// both styles and computes the price of the three given INT ids.
inline void read_all(const MD::MD_Message& msg, const std::vector<MD::FIELDS::FieldID>& extra_ids,
                     MD::FIELDS::FieldID whole, MD::FIELDS::FieldID num,
                     MD::FIELDS::FieldID denom) {
    std::vector<MD::FIELDS::FieldID> ids;
    msg.getFieldIDs(std::back_inserter(ids));
    for (MD::FIELDS::FieldID id : ids) read_field(msg, id);
    for (MD::FIELDS::FieldID id : extra_ids) read_field(msg, id);
    for (auto it = msg.begin(); it != msg.end(); ++it) (void)it->second;
    std::ostringstream out;
    out << msg << MD::PriceOutput(msg);
    double price;
    (void)msg.getWND(whole, num, denom, price);
}

}  // namespace md_fuzz
