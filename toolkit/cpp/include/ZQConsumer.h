// ZQConsumer: the consumer's public object interface. So far it declares the
// types nested in the consumer that the consumer's value types, queues and
// collector use: data sources, subscription modes and the application's
// callback types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Error.h"
#include "Event.h"
#include "LogMessage.h"

namespace MD {
class MD_Message;
}

namespace Tervane {
namespace Quillora {

class ZQConsumer {
public:
    // Where data messages come from.
    enum DataSource {
        MARKET = 0,    // the workers
        RECOVERY = 1,  // the recovery channel
        COUNT = 2,     // the number of sources
    };

    // Whether a subscription asks for a snapshot before its updates.
    enum SnapshotMode : int32_t {
        NO_SNAPSHOT = 0,
        REQUIRE_SNAPSHOT = 1,
    };

    // The kind of data a subscription or recovery asks for.
    enum DataMode : int32_t {
        LIVE = 0,
        DELAYED = 1,
        CANNED = 2,
    };

    // The application's data callback, run in the thread that dispatches:
    // topic, decoded message, closure.
    typedef void (*MessageCallback)(const char* topic, MD::MD_Message& message, void* closure);
    // The application's callback for asynchronous results.
    typedef void (*EventCallback)(const Event& event, void* closure);
    // The application's log callback: `count` values that live only during
    // the call.
    typedef void (*LoggingCallback)(const LogMessage* messages, size_t count);
};

}  // namespace Quillora
}  // namespace Tervane
