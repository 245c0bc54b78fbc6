// CConsumerHandle: the record behind the C interface's ZQConsumerHandle (the
// consumer, its data queues with a poll list over their descriptors, the
// message callbacks registered through C and the event callback) and the
// helpers the consumer handle's sources share: handing an Error to the
// caller's ErrorHandle and the DEB_TRACE call trace. Private to the C
// interface sources and their tests.
//
// Locks: m_callbacks_lock guards message_callbacks' shape (inserts from
// concurrent registrations); m_event_lock guards the event callback pair,
// which the consumer's event thread reads at each delivery while the
// application may change it. Neither is held while a callback runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Error.h"
#include "Event.h"
#include "ZQConsumer.h"
#include "private/CValueHandles.h"
#include "private/delivery/SourcedDataQueue.h"
#include "quillora/quillora.h"
#include "vorn/log/vorn_Logger.h"
#include "vorn/sys/vorn_sys_io.h"
#include "vorn/sys/vorn_sys_socket.h"

struct ZQConsumerHandle {
    std::unique_ptr<Tervane::Quillora::ZQConsumer> ptr;
    std::vector<Tervane::Quillora::SourcedDataQueue> data_queues;
    // Ready events are written by the thread that polls the handle.
    mutable std::vector<vorn::sys_poll_sock_t> data_queue_poll_list;
    // By data source and topic prefix. The map never moves its values: the
    // collector holds their addresses.
    mutable std::map<std::pair<Tervane::Quillora::ZQConsumer::DataSource, std::string>,
                     WrapperClosure>
        message_callbacks;
    EventCallback_C m_event_callback = nullptr;
    mutable MessageCallback_C m_message_callback = nullptr;
    void* event_cb_closure = nullptr;

    mutable std::mutex m_callbacks_lock;
    mutable std::mutex m_event_lock;

    // In a forked child, the link of the list of handles it inherited and
    // deleted (kept, never freed).
    const ZQConsumerHandle* forgotten_next = nullptr;
};

// True while a dispatch of `h` runs on this thread, that is inside one of its
// message callbacks.
bool dispatching_on_this_thread(const ZQConsumerHandle* h);

// True in a forked child for a handle whose consumer the parent made: every
// call on it is refused before the handle's locks (which a parent's thread
// may hold for ever), its data queues' descriptors (shared with the parent)
// or the consumer are touched; a synchronous operation's error is
// ZQ_E_SHUTDOWN "Consumer made in another process", any other call returns
// false (a query through the consumer its "not" value). Its deletion keeps
// it whole and reachable.
bool made_in_another_process(const ZQConsumerHandle* h);

namespace Tervane {
namespace Quillora {

// Replaces the error inside `error_out` with `e`; throws only when memory
// runs out (callers run inside c_guarded).
inline void c_put_error(ErrorHandle* error_out, const Error& e) {
    error_out->ptr = std::make_unique<Error>(e);
}

}  // namespace Quillora
}  // namespace Tervane

// One DEBUG record "cat:TRACE <call text>" when DEB_TRACE is on and the level
// is DEBUG or lower; the text, a chain of `<<` operands, is formatted only
// then.
#define QC_TRACE(...) VORN_DEB(::vorn::DEB_TRACE, __VA_ARGS__)

// The trace of a call that writes it before its argument checks (also for a
// null handle); never throws.
#define QC_TRACE_FIRST(...)                 \
    ::Tervane::Quillora::c_guarded(0, [&] { \
        QC_TRACE(__VA_ARGS__);              \
        return 0;                           \
    })
