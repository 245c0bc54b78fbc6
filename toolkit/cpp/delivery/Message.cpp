// Data messages: topic, decoding and the topic's fields. Runs on the thread
// that holds the message (a worker or the recovery channel); the pools behind
// `data` lock themselves.
#include "private/delivery/Message.h"

#include <cstring>

#include "MD/MD_FieldDefs.h"
#include "vorn/text/vorn_StringUtils.h"

namespace Tervane {
namespace Quillora {

void Message::assign_topic(const zmq::message_t& frame) {
    assign_topic(frame.data(), frame.size());
}

void Message::assign_topic(const void* bytes, size_t size) {
    topic.assign(static_cast<const char*>(bytes), size);
}

void Message::assign_data(const zmq::message_t& frame, const MD::MD_Message::Allocator& allocator) {
    assign_data(frame.data(), frame.size(), allocator);
}

void Message::assign_data(const void* bytes, size_t size,
                          const MD::MD_Message::Allocator& allocator) {
    // A zero-byte frame has no first byte to choose an encoding with.
    if (size == 0 || size > UINT32_MAX) {
        data.reset();
        return;
    }
    data = MD::MD_Message::createFromBytes(static_cast<const uint8_t*>(bytes),
                                           static_cast<uint32_t>(size), allocator);
}

bool split_message_topic_pv1(const std::string& topic, int& product_code,
                             std::string& security_type, std::string& vendor_symbol,
                             std::string& iso_code) {
    // The topic is read as a NUL-terminated text.
    const char* text = topic.c_str();
    const size_t length = std::strlen(text);
    const char* end = text + length;

    const char* bar1 = static_cast<const char*>(std::memchr(text, '|', length));
    if (!bar1) return false;
    product_code = vorn::fast_atoi32(text, static_cast<size_t>(bar1 - text));

    const char* bar2 = static_cast<const char*>(std::memchr(bar1 + 1, '|', end - (bar1 + 1)));
    if (!bar2) return false;
    security_type.assign(bar1 + 1, bar2);

    const char* bar3 = static_cast<const char*>(std::memchr(bar2 + 1, '|', end - (bar2 + 1)));
    if (!bar3) return false;
    iso_code.assign(bar2 + 1, bar3);

    const char* bar4 = static_cast<const char*>(std::memchr(bar3 + 1, '|', end - (bar3 + 1)));
    vendor_symbol.assign(bar3 + 1, bar4 ? bar4 : end);
    return true;
}

bool Message::populate_topic_fields(uint8_t version) {
    if (version != 1 || !data) return false;
    int product_code = 0;
    std::string security_type, vendor_symbol, iso_code;
    if (!split_message_topic_pv1(topic, product_code, security_type, vendor_symbol, iso_code))
        return false;
    auto view = [](const std::string& s) {
        return MD::MD_Message::String{s.data(), static_cast<uint16_t>(s.size())};
    };
    data->updateInt(MD::FIELDS::HXQ_PRODUCT_CODE, product_code);
    data->updateString(MD::FIELDS::SECURITY_TYPE, view(security_type));
    data->updateString(MD::FIELDS::VENDOR_SYMBOL, view(vendor_symbol));
    data->updateString(MD::FIELDS::ISO_CODE, view(iso_code));
    return true;
}

}  // namespace Quillora
}  // namespace Tervane
