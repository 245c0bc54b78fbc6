// Feeds one input to the simple XML scanner, as text in memory, and to the
// element's attribute loader. Every element must come from a "<" of the
// input, its name holds no white space and no ">", its text no "<", and the
// scanner stops for good once it reports the end.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_SimpleXMLParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const std::string input(text, size);
    size_t tags = 0;
    for (char c : input) tags += c == '<';

    vorn::SimpleXMLParser parser;
    if (parser.open_c_str(text, size) != 0) __builtin_trap();
    vorn::SimpleXMLElement e;
    size_t elements = 0, text_bytes = 0;
    std::ostringstream os;
    while (parser.get_next_element(e)) {
        if (++elements > tags) __builtin_trap();
        for (char c : e.name)
            if (std::isspace(static_cast<unsigned char>(c)) || c == '>') __builtin_trap();
        if (e.text.find('<') != std::string::npos) __builtin_trap();
        text_bytes += e.text.size();
        // Names are looked up as C strings: one holding a NUL cannot be named.
        for (const auto& a : e.attributes)
            if (a.first.find('\0') == std::string::npos &&
                e.find_attribute(a.first.c_str()) == nullptr)
                __builtin_trap();
        os << e;
    }
    if (text_bytes > size || parser.failed()) __builtin_trap();
    if (parser.get_next_element(e)) __builtin_trap();

    vorn::SimpleXMLElement loose;
    loose.load_attributes(input.c_str());
    for (const auto& a : loose.attributes)
        if (a.first.size() + a.second.size() > size) __builtin_trap();
    return 0;
}
