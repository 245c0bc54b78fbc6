// RtRecordMessages: the record server's message builders and frame helpers
// for test scripts (control, service and data messages, frames of messages
// and requests) and the reading of a streamed frame's time stamp.
// Threads: none inside; any thread may call them.
#include "rt_peer_wire.h"
#include "rt_record_server.h"
#include "vorn/rt/vorn_RT_Fids.h"
#include "vorn/rt/vorn_RT_Request.h"

namespace rt_peer {

// Builds messages and frames from plain values without touching a server's state. control_message
// is the base that service_message extends, and data_message fills in caller-chosen fields.
// out_frame yields a type and body for the send queue, while frame_of yields finished frame bytes.
// stream_frame_time reads back the digits that the update stream writes.
vorn::RT_Message RecordServer::control_message(const std::string& key, int error,
                                               const std::string& description) {
    vorn::RT_Message m;
    m.set_tag(0);
    m.set_key(key.c_str());
    // A description with error 0 still sets the error; with neither, the message has none.
    if (error != 0 || !description.empty())
        m.set_error(static_cast<vorn::rt_errno>(error), description.data(),
                    static_cast<int>(description.size()));
    return m;
}

vorn::RT_Message RecordServer::service_message(const std::string& key,
                                               const std::vector<std::string>& services,
                                               const std::string& default_service) {
    vorn::RT_Message m = control_message(key);
    // One SERVICE_NAME field per service, in the caller's order.
    for (const std::string& s : services) m.append(vorn::FIDS::SERVICE_NAME, s.c_str());
    if (!default_service.empty()) m.append(vorn::FIDS::DEFAULT_SERVICE, default_service.c_str());
    return m;
}

vorn::RT_Message RecordServer::data_message(
    int tag, const std::string& key, bool image,
    const std::vector<std::pair<int, std::string>>& fields) {
    vorn::RT_Message m;
    m.set_tag(tag);
    m.set_key(key.c_str());
    m.set_response_flag(image);
    // Sizes are passed along, so values may contain NUL bytes.
    for (const auto& f : fields)
        m.append(f.first, f.second.data(), static_cast<int>(f.second.size()));
    return m;
}

OutFrame RecordServer::out_frame(char type, const vorn::RT_Message& msg) {
    return OutFrame{type, message_body(msg)};
}

std::string RecordServer::frame_of(char type, const vorn::RT_Message& msg) {
    std::string out;
    append_message_frame(&out, type, msg);
    return out;
}

std::string RecordServer::frame_of(const vorn::RT_RequestRep& req) {
    vorn::RT_Request r;
    *r.rep = req;
    // The copied link is cut so that the temporary request does not point into the caller's chain.
    r.rep->next = nullptr;
    std::string out;
    append_request_frame(&out, r);
    return out;
}

int64_t RecordServer::stream_frame_time(const vorn::RT_Message& msg) {
    vorn::RT_Field f = msg.get(STREAM_TIME_FID);
    // A missing field or another length gives 0, which callers can read as no time stamp.
    if (!f || f.size != RecordServer::STREAM_TIME_DIGITS) return 0;
    int64_t v = 0;
    // Builds the number from the left: digits 0, 4, 2 give 0, then 4, then 42.
    for (int i = 0; i < f.size; ++i) v = v * 10 + (f.ptr[i] - '0');
    return v;
}

}  // namespace rt_peer
