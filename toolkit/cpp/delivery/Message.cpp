// Data messages: topic, decoding and the topic's fields. Runs on the thread
// that holds the message (a worker or the recovery channel); the pools behind
// `data` lock themselves. Must not change the fields an application reads.
#include "private/delivery/Message.h"

#include <cstring>

#include "MD/MD_FieldDefs.h"
#include "MD/private/MD_ProcessState.h"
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
    const uint8_t* first = static_cast<const uint8_t*>(bytes);
    const uint64_t generation =
        MD::process_state::dictionaryGeneration.load(std::memory_order_acquire);
    // The kept message of the same encoding and dictionary loads the bytes as
    // a new one would; a load it refuses is left to a new message, which
    // reports it.
    if (data && data_generation == generation && data->protocol() == first[0] &&
        data->setBinary(first, static_cast<uint32_t>(size)))
        return;
    // Released before a new one is made: one built under a freed dictionary
    // reads nothing of it on its way out.
    data.reset();
    data = MD::MD_Message::createFromBytes(first, static_cast<uint32_t>(size), allocator);
    data_generation = generation;
}

namespace {

// One part of a topic, in full: a message's text view holds at most 65535
// bytes, a topic's part may be longer.
struct TopicPartView {
    const char* ptr = nullptr;
    size_t size = 0;
};

// The four parts of a version 1 topic, as views into it.
struct TopicPartsPv1 {
    bool has_product_code = false;
    int product_code = 0;
    TopicPartView security_type;
    TopicPartView iso_code;
    TopicPartView vendor_symbol;
};

TopicPartView message_topic_view(const char* first, const char* last) {
    return TopicPartView{first, static_cast<size_t>(last - first)};
}

// The part as a message's text view; false when it does not fit one.
bool message_text(const TopicPartView& part, MD::MD_Message::String& out) {
    if (part.size > UINT16_MAX) return false;
    out = MD::MD_Message::String{part.ptr, static_cast<uint16_t>(part.size)};
    return true;
}

// False when a bar is missing; the parts found before stay set.
bool split_topic_pv1(const std::string& topic, TopicPartsPv1& parts) {
    // The topic is read as a NUL-terminated text.
    const char* text = topic.c_str();
    const size_t length = std::strlen(text);
    const char* end = text + length;

    const char* bar1 = static_cast<const char*>(std::memchr(text, '|', length));
    if (!bar1) return false;
    parts.product_code = vorn::fast_atoi32(text, static_cast<size_t>(bar1 - text));
    parts.has_product_code = true;

    const char* bar2 = static_cast<const char*>(std::memchr(bar1 + 1, '|', end - (bar1 + 1)));
    if (!bar2) return false;
    parts.security_type = message_topic_view(bar1 + 1, bar2);

    const char* bar3 = static_cast<const char*>(std::memchr(bar2 + 1, '|', end - (bar2 + 1)));
    if (!bar3) return false;
    parts.iso_code = message_topic_view(bar2 + 1, bar3);

    const char* bar4 = static_cast<const char*>(std::memchr(bar3 + 1, '|', end - (bar3 + 1)));
    parts.vendor_symbol = message_topic_view(bar3 + 1, bar4 ? bar4 : end);
    return true;
}

}  // namespace

bool split_message_topic_pv1(const std::string& topic, int& product_code,
                             std::string& security_type, std::string& vendor_symbol,
                             std::string& iso_code) {
    TopicPartsPv1 parts;
    const bool whole = split_topic_pv1(topic, parts);
    auto text = [](const TopicPartView& view, std::string& out) {
        if (view.ptr) out.assign(view.ptr, view.size);
    };
    if (parts.has_product_code) product_code = parts.product_code;
    text(parts.security_type, security_type);
    text(parts.iso_code, iso_code);
    text(parts.vendor_symbol, vendor_symbol);
    return whole;
}

bool Message::populate_topic_fields(uint8_t version) {
    if (version != 1 || !data) return false;
    TopicPartsPv1 parts;
    if (!split_topic_pv1(topic, parts)) return false;
    MD::MD_Message::String security_type, vendor_symbol, iso_code;
    if (!message_text(parts.security_type, security_type) ||
        !message_text(parts.vendor_symbol, vendor_symbol) ||
        !message_text(parts.iso_code, iso_code))
        return false;
    MD::MD_Message& fields = *data;
    // A feed update carries none of the four: appending them is what the
    // updates would do, without looking each one up first. A message that
    // has any of them is updated field by field, in place where it can be.
    if (!fields.exists(MD::FIELDS::HXQ_PRODUCT_CODE) && !fields.exists(MD::FIELDS::SECURITY_TYPE) &&
        !fields.exists(MD::FIELDS::VENDOR_SYMBOL) && !fields.exists(MD::FIELDS::ISO_CODE)) {
        fields.addInt(MD::FIELDS::HXQ_PRODUCT_CODE, parts.product_code);
        fields.addString(MD::FIELDS::SECURITY_TYPE, security_type);
        fields.addString(MD::FIELDS::VENDOR_SYMBOL, vendor_symbol);
        fields.addString(MD::FIELDS::ISO_CODE, iso_code);
        return true;
    }
    fields.updateInt(MD::FIELDS::HXQ_PRODUCT_CODE, parts.product_code);
    fields.updateString(MD::FIELDS::SECURITY_TYPE, security_type);
    fields.updateString(MD::FIELDS::VENDOR_SYMBOL, vendor_symbol);
    fields.updateString(MD::FIELDS::ISO_CODE, iso_code);
    return true;
}

}  // namespace Quillora
}  // namespace Tervane
