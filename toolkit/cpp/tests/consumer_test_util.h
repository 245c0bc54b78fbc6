// Helpers for the consumer's tests: a dictionary with the topic fields, and
// data messages with a small mInt payload.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "MD/MD_Message.h"
#include "MD/MD_Protocols.h"
#include "private/delivery/Message.h"
#include "qv_test_util.h"

namespace consumer_test {

inline constexpr MD::FIELDS::FieldID F_VOLUME = 40;

// A field dictionary with the four topic fields and VOLUME, found through
// CONFIG_PATH while the object lives.
class TopicDictionary {
public:
    TopicDictionary() : m_env("CONFIG_PATH", m_dir.str()) {
        m_dir.write("field_map.txt",
                    "HXQ_PRODUCT_CODE 4 INT\n"
                    "ISO_CODE 17 STRING\n"
                    "VOLUME 40 INT\n"
                    "VENDOR_SYMBOL 1010 STRING\n"
                    "MSG_GENESIS 1409 INT64\n"
                    "SECURITY_TYPE 13129 STRING\n");
    }

private:
    qv_test::TempDir m_dir;
    qv_test::ScopedEnv m_env;
};

// The bytes of an mInt message holding VOLUME = volume.
inline std::vector<uint8_t> payload(int volume) {
    std::unique_ptr<MD::MD_Message> m = MD::MD_Message::createFromPB(MD::PROTOCOLS::MINT);
    m->addInt(F_VOLUME, volume);
    return std::vector<uint8_t>(m->getBinary(), m->getBinary() + m->getSize());
}

inline uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// A data message with the topic and, unless `with_data` is false, a payload
// holding VOLUME = volume.
inline Tervane::Quillora::Message::ptr make_message(const std::string& topic, int volume = 0,
                                                    bool with_data = true) {
    auto msg = std::make_unique<Tervane::Quillora::Message>();
    msg->topic = topic;
    msg->toolkit_genesis = msg->msg_genesis = now_ns();
    if (with_data) {
        const std::vector<uint8_t> bytes = payload(volume);
        msg->assign_data(bytes.data(), bytes.size(), MD::MD_Message::Allocator());
    }
    return msg;
}

}  // namespace consumer_test
