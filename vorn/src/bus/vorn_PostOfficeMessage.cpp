// The control bus's datagram encoder and decoder. Owns nothing; works on the
// caller's buffers from any thread (the bus calls it under its lock). Must
// not: send, receive or touch the bus state.
#include "vorn/bus/internal/vorn_PostOfficeMessage.h"

#include <cctype>
#include <cstdlib>

#include "vorn/log/vorn_Logger.h"
#include "vorn/text/vorn_HexDump.h"
#include "vorn/text/vorn_StringUtils.h"

namespace vorn {
namespace postoffice {

int Message::encode(void* dest_buff, int dest_size, int* bytes_written) const {
    size_t size = dest_app.size() + dest_pid.size() + src_app.size() + src_pid.size() +
                  subject.size() + body.size() + 12;
    if (size > MAX_SIZE || dest_size < 0 || size > static_cast<size_t>(dest_size)) {
        // An answer carries text from the bus: escaped, it cannot forge log lines.
        VORN_ERROR("Unable to write message of size:"
                   << size << "m: "
                   << escape_control_chars(dest_app + ":" + dest_pid + "|" + src_app + ":" +
                                           src_pid + "[" + subject + "] " + body));
        return -1;
    }
    unsigned char* p = static_cast<unsigned char*>(dest_buff);
    for (const std::string* s : {&dest_app, &dest_pid, &src_app, &src_pid, &subject, &body})
        p = setstringbe(p, *s);
    *bytes_written = static_cast<int>(size);
    return 0;
}

int Message::decode(const void* src_buff, int src_size) {
    const unsigned char* begin = static_cast<const unsigned char*>(src_buff);
    size_t n = src_size > 0 ? static_cast<size_t>(src_size) : 0;
    bool ok = n <= MAX_SIZE;
    if (ok) {
        const unsigned char* pos = begin;
        const unsigned char* end = begin + n;
        for (std::string* s : {&dest_app, &dest_pid, &src_app, &src_pid, &subject, &body})
            if (!(ok = parse_stringbe(pos, end, *s))) break;
        ok = ok && pos == end;
    }
    if (ok) return 0;
    VORN_ERROR("PostOfffice: decode msg: " << hex_dump(begin, n));
    return -1;
}

void normalise(Message& msg) {
    for (char& c : msg.subject) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (char& c : msg.dest_app) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

bool is_addressed_to(const Message& msg, int pid, const std::string& app_name) {
    if (msg.dest_pid.empty() || msg.dest_pid[0] != '*')
        return strtol(msg.dest_pid.c_str(), nullptr, 0) == pid;
    return (!msg.dest_app.empty() && msg.dest_app[0] == '*') || msg.dest_app == app_name;
}

}  // namespace postoffice
}  // namespace vorn
