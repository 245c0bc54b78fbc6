// Message: one received data message (topic, origin times, decoded payload)
// travelling the data road. Owned by one thread at a time through its unique
// owner Message::ptr; it moves between threads only through notify queues.
// A message drawn from a MessagePool goes back to that pool when its owner
// lets go of it (on any thread); one made with new is deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <zmq.hpp>

#include "MD/MD_Message.h"

namespace Tervane {
namespace Quillora {

class MessagePoolCore;
struct Message;

// The deleter of Message::ptr: a pooled message joins this thread's batch of
// returns to its pool, any other message is deleted.
struct MessageReturn {
    MessageReturn() noexcept = default;
    // A std::unique_ptr<Message> converts into a Message::ptr.
    MessageReturn(std::default_delete<Message>) noexcept {}
    void operator()(Message* msg) const noexcept;
};

// The pool that made a message and its place in a free list. Never copied
// or moved with the message's contents: it belongs to the object.
struct MessagePoolLink {
    MessagePoolCore* pool = nullptr;
    Message* next = nullptr;

    MessagePoolLink() = default;
    MessagePoolLink(const MessagePoolLink&) noexcept {}
    MessagePoolLink& operator=(const MessagePoolLink&) noexcept { return *this; }
};

struct Message {
    typedef std::unique_ptr<Message, MessageReturn> ptr;

    std::string topic;
    uint64_t msg_genesis = 0;      // feed creation time, ns since the epoch; 0 when unknown
    uint64_t toolkit_genesis = 0;  // toolkit receipt time, ns since the epoch; 0 when unknown
    std::unique_ptr<MD::MD_Message> data;
    // The dictionary generation `data` was decoded under: a kept `data` is
    // bound to that dictionary, which the application may since have freed.
    uint64_t data_generation = 0;
    // The recovery channel's number of the recovery an update belongs to,
    // so that a drop of it is taken off that recovery's count; 0 otherwise.
    uint64_t recovery = 0;
    MessagePoolLink link;

    void assign_topic(const zmq::message_t& frame);
    void assign_topic(const void* bytes, size_t size);
    // Decodes the frame into `data` with buffers from the allocator's pools;
    // a `data` kept from the message's last use is decoded into again when
    // the frame has its encoding and the dictionary is still the one it was
    // decoded under. An empty frame or an unknown encoding
    // leaves `data` empty.
    void assign_data(const zmq::message_t& frame, const MD::MD_Message::Allocator& allocator);
    void assign_data(const void* bytes, size_t size, const MD::MD_Message::Allocator& allocator);
    // Version 1: writes product code, security type, vendor symbol and ISO
    // code from the topic into `data` (appended in that order when none of
    // them is there yet, else updated one by one). False, `data` unchanged,
    // for another version, a topic with fewer than three bars, a part over
    // 65535 bytes (a message's text holds no more), or a message without
    // data.
    bool populate_topic_fields(uint8_t version);
};

// Splits "product|security type|ISO code|vendor symbol[|...]"; false when a
// bar is missing (the parts found before stay set).
bool split_message_topic_pv1(const std::string& topic, int& product_code,
                             std::string& security_type, std::string& vendor_symbol,
                             std::string& iso_code);

}  // namespace Quillora
}  // namespace Tervane
