// vorn_RT_Control: the record protocol's control words, the one rule by which
// every receiver recognises them, the builders of the control messages this
// library sends, and the one KILL responder that ends the process.
//
// Threads: any; the words and the rule are constant. The KILL responder ends
// the whole process on the calling thread.
// Must not: take vorn_global_lock_r on the way out (a communication thread
// calls the KILL responder while holding its connection lock), or run static
// destructors under live threads.
#pragma once

#include <cstddef>

#include "vorn/rt/vorn_RtErrno.h"

namespace vorn {

class RT_Message;

namespace rt_ctrl {

// Line control ('C' frames).
inline constexpr char KA_REQ[] = "KA_REQ";
inline constexpr char KA_RESP[] = "KA_RESP";
inline constexpr char RECONNECT[] = "RECONNECT";
inline constexpr char KILL[] = "KILL";
// Service control ('R' frames, tag 0) and the consumer's own messages.
inline constexpr char LOGIN[] = "LOGIN";
inline constexpr char LOGOUT[] = "LOGOUT";
inline constexpr char SERVICE_ENABLE[] = "SERVICE_ENABLE";
inline constexpr char SERVICE_DISABLE[] = "SERVICE_DISABLE";
inline constexpr char SERVICE_DISCONNECT[] = "SERVICE_DISCONNECT";
inline constexpr char PATH_COST[] = "PATH_COST";
inline constexpr char CONNECTED[] = "CONNECTED";
inline constexpr char DISCONNECTED[] = "DISCONNECTED";
inline constexpr char RECONNECTING[] = "RECONNECTING";
inline constexpr char TERMINATE[] = "TERMINATE";
// The second-generation publisher's own report: the router takes no data.
inline constexpr char ROUTER_NOT_READING[] = "ROUTER_NOT_READING";

// Service types carried in a one-byte SERVICE_TYPE field.
inline constexpr char TYPE_INTERACTIVE = 'i';
inline constexpr char TYPE_BROADCAST = 'b';
inline constexpr char TYPE_UNKNOWN = '?';

}  // namespace rt_ctrl

// Whether the key (`len` bytes) names `word`: it equals the word or is a
// leading part of it (the empty key included); a key that goes on past the
// word does not. Receivers try their words in a fixed order and take the
// first that matches.
bool rt_ctrl_matches(const char* key, size_t len, const char* word);
// The same for a message's key.
bool rt_ctrl_matches(const RT_Message& msg, const char* word);
// Index of the first of `count` words that the message's key names; -1 when
// none does.
int rt_ctrl_find(const RT_Message& msg, const char* const* words, size_t count);

// Makes `msg` an empty control message: no fields, tag 0, key `word`.
void rt_ctrl_init(RT_Message* msg, const char* word);
// The answer to a KA_REQ: key KA_RESP, tag 0, the request's permissions text
// (flagged only when not empty), no fields.
void rt_ctrl_ka_resp(const RT_Message& ka_req, RT_Message* reply);
// A service control message: `word` with SERVICE_NAME `service` and, when
// `type` is not 0, SERVICE_TYPE `type`. RT_E_LIMIT for a name over 255
// bytes, which a field cannot carry: the message must not be sent then.
rt_errno rt_ctrl_service(RT_Message* msg, const char* word, const char* service, char type);

// The KILL responder, shared by every endpoint that reads line control
// messages: ERROR "Received a KILL message", ERROR "KILL reason: " text
// "; err: " code when the message's error code is not 0, ERROR "Exiting";
// then the timing archive is closed, the log written out (the writer thread
// stopped after its queue), the standard streams flushed, and the process
// ends with status 0 without running static destructors.
[[noreturn]] void rt_ctrl_kill(const RT_Message& msg);

}  // namespace vorn
