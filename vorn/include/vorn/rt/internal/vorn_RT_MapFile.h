// vorn_RT_MapFile (private): what the product, feature and user files
// share: reading a whole file element by element, and the numbers in their
// attributes. Stateless; any thread, one parser per call.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "vorn/rt/vorn_RtErrno.h"
#include "vorn/text/vorn_SimpleXMLParser.h"

namespace vorn {

// The decimal number at the start of `value` (leading blanks and a sign
// allowed, anything after the digits ignored) as an unsigned 32-bit value;
// 0 when there is none.
inline uint32_t rt_map_number(const std::string& value) {
    return static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
}

// Hands every element of the file to `on_element`. RT_E_NOT_FOUND when the
// file cannot be opened or its reading stopped on an error (the caller then
// drops what it collected), else RT_NO_ERROR.
template <class OnElement>
rt_errno rt_map_read_file(const char* filename, OnElement on_element) {
    SimpleXMLParser parser;
    if (!filename || parser.open(filename) != 0) return RT_E_NOT_FOUND;
    SimpleXMLElement e;
    while (parser.get_next_element(e)) on_element(e);
    return parser.failed() ? RT_E_NOT_FOUND : RT_NO_ERROR;
}

}  // namespace vorn
