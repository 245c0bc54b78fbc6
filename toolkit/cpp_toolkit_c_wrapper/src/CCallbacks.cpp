// The callback wrappers of the C interface: log records become LogMessage
// handles for the process's logging callback, received data messages become
// libquorvet handles for a message callback. Runs on the logger's delivery
// thread and on the dispatching thread; reads s_logging_callback atomically
// (the application may change it while records are delivered).
#include "private/CValueHandles.h"

using QLogMessage = Tervane::Quillora::LogMessage;

extern "C" {

LoggingCallback_C s_logging_callback = nullptr;

void ZQConsumer_logging_callback_wrapper(const QLogMessage* messages, size_t count) {
    if (messages == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
        const LoggingCallback_C callback = __atomic_load_n(&s_logging_callback, __ATOMIC_ACQUIRE);
        if (callback == nullptr) return;
        LogMessageHandle* record = LogMessage_new_impl(&messages[i]);
        if (record == nullptr) continue;  // out of memory: the record is lost, not the rest
        callback(record);                 // the application owns and frees the handle
    }
}

void ZQConsumer_message_callback_wrapper(const std::string& topic, MD::MD_Message& msg,
                                         void* closure) {
    if (closure == nullptr) return;
    const auto* registration = static_cast<const WrapperClosure*>(closure);
    if (registration->cb == nullptr) return;
    // The handle lends the received message itself for the call: no byte is
    // copied and the message keeps its encoding. The handle lives on this
    // stack and never owns the message, which stays the collector's.
    MD_Message handle{&msg};
    registration->cb(topic.c_str(), &handle, registration->closure);
}

}  // extern "C"
