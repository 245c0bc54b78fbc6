// The consumer's exported C constants, and the C enumerations held to the
// C++ ones they mirror: the C header cannot include the C++ headers, so the
// two lists stay apart and every value is checked here at compile time. A
// C value is handed across by a plain cast, which these checks make safe.
// Read-only objects, no state.
#include "Error.h"
#include "Event.h"
#include "LogMessage.h"
#include "ZQConsumer.h"
#include "quillora/quillora.h"

namespace {

// Each C enumerator against its C++ twin (a class of Tervane::Quillora).
#define QV_SAME(c_value, cpp_value)                                                            \
    static_assert(static_cast<int>(c_value) == static_cast<int>(Tervane::Quillora::cpp_value), \
                  #c_value)

QV_SAME(ZQ_NO_ERROR, Error::ZQ_NO_ERROR);
QV_SAME(ZQ_E_UNKNOWN, Error::ZQ_E_UNKNOWN);
QV_SAME(ZQ_E_NO_SERV, Error::ZQ_E_NO_SERV);
QV_SAME(ZQ_E_NOT_FOUND, Error::ZQ_E_NOT_FOUND);
QV_SAME(ZQ_E_RENAME, Error::ZQ_E_RENAME);
QV_SAME(ZQ_E_EXISTS, Error::ZQ_E_EXISTS);
QV_SAME(ZQ_E_LIMIT, Error::ZQ_E_LIMIT);
QV_SAME(ZQ_E_PROTOCOL, Error::ZQ_E_PROTOCOL);
QV_SAME(ZQ_E_INVAL, Error::ZQ_E_INVAL);
QV_SAME(ZQ_E_RESOURCE, Error::ZQ_E_RESOURCE);
QV_SAME(ZQ_E_NO_CONN, Error::ZQ_E_NO_CONN);
QV_SAME(ZQ_E_VERSION, Error::ZQ_E_VERSION);
QV_SAME(ZQ_E_SHUTDOWN, Error::ZQ_E_SHUTDOWN);
QV_SAME(ZQ_E_ACCESS, Error::ZQ_E_ACCESS);
QV_SAME(ZQ_E_TIMEOUT, Error::ZQ_E_TIMEOUT);
QV_SAME(ZQ_E_UNEXPECTED_SUBSCRIBE, Error::ZQ_E_UNEXPECTED_SUBSCRIBE);
QV_SAME(ZQ_E_UNEXPECTED_UNSUBSCRIBE, Error::ZQ_E_UNEXPECTED_UNSUBSCRIBE);

QV_SAME(STOP, Event::STOP);
QV_SAME(AUTHENTICATE, Event::AUTHENTICATE);
QV_SAME(CONNECTION_CHANGED, Event::CONNECTION_CHANGED);
QV_SAME(CONNECTION_RECOVERY, Event::CONNECTION_RECOVERY);
QV_SAME(CONNECT, Event::CONNECT);
QV_SAME(DISCONNECT, Event::DISCONNECT);
QV_SAME(LOGIN, Event::LOGIN);
QV_SAME(SUBSCRIBE, Event::SUBSCRIBE);
QV_SAME(UNSUBSCRIBE, Event::UNSUBSCRIBE);
QV_SAME(REQUEST_FILE, Event::REQUEST_FILE);
QV_SAME(SNAPSHOT_COMPLETE, Event::SNAPSHOT_COMPLETE);
QV_SAME(RECOVER, Event::RECOVER);
QV_SAME(RECOVERY_COMPLETE, Event::RECOVERY_COMPLETE);
QV_SAME(COUNT, Event::COUNT);

QV_SAME(LOG_ALL, LogMessage::LOG_ALL);
QV_SAME(LOG_DEBUG, LogMessage::LOG_DEBUG);
QV_SAME(LOG_INFO, LogMessage::LOG_INFO);
QV_SAME(LOG_WARN, LogMessage::LOG_WARN);
QV_SAME(LOG_ERROR, LogMessage::LOG_ERROR);
QV_SAME(LOG_PANIC, LogMessage::LOG_PANIC);
QV_SAME(LOG_NONE, LogMessage::LOG_NONE);

QV_SAME(NO_SNAPSHOT, ZQConsumer::NO_SNAPSHOT);
QV_SAME(REQUEST_SNAPSHOT, ZQConsumer::REQUIRE_SNAPSHOT);
QV_SAME(LIVE, ZQConsumer::LIVE);
QV_SAME(DELAYED, ZQConsumer::DELAYED);
QV_SAME(CANNED, ZQConsumer::CANNED);
QV_SAME(MARKET, ZQConsumer::MARKET);
QV_SAME(RECOVERY, ZQConsumer::RECOVERY);
QV_SAME(DATASOURCE_COUNT, ZQConsumer::COUNT);

#undef QV_SAME

}  // namespace

extern "C" {

const int HWM_UNLIMITED = 0;  // no high-water mark on the data sockets
const int NO_TIMEOUT = 0;     // a time-out setting that waits without limit

}  // extern "C"
