// The C interface's delivery side: the event callback and its wrapper (run on
// the consumer's event thread), the logging callback, message callbacks by
// topic prefix and data source with their notify descriptors and dispatch
// (run in the dispatching application thread), and the direct polling and
// emptying of the data queues for a consumer without collector. Every entry
// point catches C++ exceptions and returns its failure value. Each thread
// notes the handles it dispatches, so that a deletion from a message
// callback is recognised and refused. A handle of a consumer made in another
// process (a forked child's inherited one) is refused before its locks or
// descriptors are touched.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "private/CConsumerHandle.h"
#include "private/consumer/ConsumerAccess.h"

using Tervane::Quillora::c_guarded;
using Tervane::Quillora::c_put_error;
using Tervane::Quillora::MessageFifo;
using Tervane::Quillora::ZQConsumer;
namespace ConsumerAccess = Tervane::Quillora::ConsumerAccess;
using QError = Tervane::Quillora::Error;
using QEvent = Tervane::Quillora::Event;

namespace {

// Runs `op` on the consumer, its Error replacing the one in `error_out`.
template <class Op>
bool collector_op(const ZQConsumerHandle* h, ErrorHandle* error_out, Op&& op) noexcept {
    if (h == nullptr || !h->ptr || error_out == nullptr) return false;
    return c_guarded(false, [&] {
        c_put_error(error_out, op(*h->ptr));
        return true;
    });
}

// Registers `cb` for the prefix and source; the checks of the required
// pointers are the caller's.
bool register_message_callback(const ZQConsumerHandle* h, const char* topic_prefix,
                               MessageCallback_C cb, void* closure, ZQConsumer::DataSource source,
                               ZQConsumer_SocketType* fd_out, ErrorHandle* error_out) noexcept {
    return c_guarded(false, [&] {
        if (made_in_another_process(h)) {
            c_put_error(error_out, ConsumerAccess::refused_in_another_process());
            return true;
        }
        if (cb == nullptr) {
            c_put_error(error_out, QError(QError::ZQ_E_INVAL, "Callback must not be null"));
            return true;
        }
        const std::string prefix(topic_prefix);
        // The caller's value goes on (the consumer's trace shows it); it is
        // written back only on success.
        int fd = *fd_out;
        if (static_cast<unsigned>(source) >= ZQConsumer::COUNT) {
            // Refused by the consumer before it stores anything: no entry
            // for a source that does not exist.
            c_put_error(error_out,
                        h->ptr->register_callback(prefix, ZQConsumer_message_callback_wrapper,
                                                  nullptr, source, fd));
            return true;
        }
        WrapperClosure* entry = nullptr;
        {
            std::lock_guard<std::mutex> guard(h->m_callbacks_lock);
            entry = &h->message_callbacks[std::make_pair(source, prefix)];
        }
        const QError e = h->ptr->register_callback(prefix, ZQConsumer_message_callback_wrapper,
                                                   entry, source, fd);
        // A refused registration leaves the one in force untouched.
        if (e.code() == QError::ZQ_NO_ERROR) {
            std::lock_guard<std::mutex> guard(h->m_callbacks_lock);
            entry->cb = cb;
            entry->closure = closure;
            *fd_out = fd;
        }
        c_put_error(error_out, e);
        return true;
    });
}

// The handles whose dispatch runs on this thread, innermost last.
thread_local std::vector<const ZQConsumerHandle*> t_dispatching;

// Notes `h` as dispatched on this thread for the scope's life.
class DispatchScope {
public:
    explicit DispatchScope(const ZQConsumerHandle* h) { t_dispatching.push_back(h); }
    ~DispatchScope() { t_dispatching.pop_back(); }
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;
};

}  // namespace

bool dispatching_on_this_thread(const ZQConsumerHandle* h) {
    return std::find(t_dispatching.begin(), t_dispatching.end(), h) != t_dispatching.end();
}

extern "C" {

// ---- Events ------------------------------------------------------------------

bool ZQConsumer_event_cb(ZQConsumerHandle* h, EventCallback_C callback, void* closure) {
    QC_TRACE_FIRST("ZQConsumer_event_cb(" << (callback != nullptr) << ")");
    if (h == nullptr || !h->ptr || made_in_another_process(h)) return false;
    return c_guarded(false, [&] {
        if (callback != nullptr) {
            {
                std::lock_guard<std::mutex> guard(h->m_event_lock);
                h->m_event_callback = callback;
                h->event_cb_closure = closure;
            }
            h->ptr->event_cb(ZQConsumer_event_callback_wrapper, h);
        } else {
            // Events of operations issued before keep reaching the stored
            // callback; later ones have no handler.
            h->ptr->event_cb(nullptr);
        }
        return true;
    });
}

void ZQConsumer_event_callback_wrapper(const QEvent& e, void* closure) {
    if (closure == nullptr) return;
    auto* h = static_cast<ZQConsumerHandle*>(closure);
    EventCallback_C callback = nullptr;
    void* app_closure = nullptr;
    {
        std::lock_guard<std::mutex> guard(h->m_event_lock);
        callback = h->m_event_callback;
        app_closure = h->event_cb_closure;
    }
    if (callback == nullptr) return;
    EventHandle* event = Event_new_impl(&e);
    if (event == nullptr) return;  // out of memory: this event is lost
    callback(event, app_closure);
    Event_delete(event);
}

// ---- Logging -----------------------------------------------------------------

void ZQConsumer_set_logging_callback(LoggingCallback_C callback) {
    c_guarded(0, [&] {
        if (callback != nullptr) {
            __atomic_store_n(&s_logging_callback, callback, __ATOMIC_RELEASE);
            ZQConsumer::set_logging_callback(ZQConsumer_logging_callback_wrapper);
        } else {
            ZQConsumer::set_logging_callback(nullptr);
        }
        return 0;
    });
}

// ---- Message callbacks and dispatch ------------------------------------------------

bool ZQConsumer_register_callback(const ZQConsumerHandle* h, const char* topic_prefix,
                                  MessageCallback_C cb, void* closure,
                                  ZQConsumer_SocketType* fd_out, ErrorHandle* error_out) {
    if (h == nullptr || !h->ptr || topic_prefix == nullptr || fd_out == nullptr ||
        error_out == nullptr)
        return false;
    QC_TRACE_FIRST("ZQConsumer_register_callback(" << topic_prefix << ")");
    return register_message_callback(h, topic_prefix, cb, closure, ZQConsumer::MARKET, fd_out,
                                     error_out);
}

bool ZQConsumer_register_callback_source(const ZQConsumerHandle* h, const char* topic_prefix,
                                         MessageCallback_C cb, void* closure,
                                         ZQConsumer_DataSource source,
                                         ZQConsumer_SocketType* fd_out, ErrorHandle* error_out) {
    if (h == nullptr || !h->ptr || topic_prefix == nullptr || fd_out == nullptr ||
        error_out == nullptr)
        return false;
    QC_TRACE_FIRST("ZQConsumer_register_callback_source(" << topic_prefix << ", "
                                                          << static_cast<int>(source) << ")");
    return register_message_callback(h, topic_prefix, cb, closure,
                                     static_cast<ZQConsumer::DataSource>(source), fd_out,
                                     error_out);
}

bool ZQConsumer_register_initial_callback(const ZQConsumerHandle* h, MessageCallback_C callback) {
    if (h == nullptr || (h->ptr && made_in_another_process(h))) return false;
    std::lock_guard<std::mutex> guard(h->m_callbacks_lock);
    h->m_message_callback = callback;  // kept only; nothing calls it
    return true;
}

bool ZQConsumer_unregister_callback(const ZQConsumerHandle* h, const char* topic_prefix,
                                    ErrorHandle* error_out) {
    if (topic_prefix == nullptr) return false;
    return collector_op(h, error_out, [&](ZQConsumer& c) {
        QC_TRACE("ZQConsumer_unregister_callback(" << topic_prefix << ")");
        return c.unregister_callback(std::string(topic_prefix), ZQConsumer::MARKET);
    });
}

bool ZQConsumer_unregister_callback_source(const ZQConsumerHandle* h, const char* topic_prefix,
                                           ZQConsumer_DataSource source, ErrorHandle* error_out) {
    if (topic_prefix == nullptr) return false;
    return collector_op(h, error_out, [&](ZQConsumer& c) {
        QC_TRACE("ZQConsumer_unregister_callback_source(" << topic_prefix << ", "
                                                          << static_cast<int>(source) << ")");
        return c.unregister_callback(std::string(topic_prefix),
                                     static_cast<ZQConsumer::DataSource>(source));
    });
}

bool ZQConsumer_unregister_callback_fd(const ZQConsumerHandle* h, ZQConsumer_SocketType fd,
                                       ErrorHandle* error_out) {
    QC_TRACE_FIRST("ZQConsumer_unregistercallback_fd(" << fd << ")");
    if (fd == 0) return false;
    return collector_op(h, error_out, [&](ZQConsumer& c) { return c.unregister_callback(fd); });
}

bool ZQConsumer_get_notify_socket(const ZQConsumerHandle* h, const char* topic_prefix,
                                  ZQConsumer_SocketType* fd_out, ErrorHandle* error_out) {
    if (topic_prefix == nullptr || fd_out == nullptr) return false;
    return collector_op(h, error_out, [&](ZQConsumer& c) {
        return c.get_notify_socket(std::string(topic_prefix), ZQConsumer::MARKET, *fd_out);
    });
}

bool ZQConsumer_get_notify_socket_source(const ZQConsumerHandle* h, const char* topic_prefix,
                                         ZQConsumer_DataSource source,
                                         ZQConsumer_SocketType* fd_out, ErrorHandle* error_out) {
    if (topic_prefix == nullptr || fd_out == nullptr) return false;
    return collector_op(h, error_out, [&](ZQConsumer& c) {
        return c.get_notify_socket(std::string(topic_prefix),
                                   static_cast<ZQConsumer::DataSource>(source), *fd_out);
    });
}

bool ZQConsumer_dispatch(const ZQConsumerHandle* h, long int timeout_ms, ErrorHandle* error_out) {
    return collector_op(h, error_out, [&](ZQConsumer& c) {
        DispatchScope scope(h);
        return c.dispatch(timeout_ms);
    });
}

bool ZQConsumer_dispatch_fd(const ZQConsumerHandle* h, ZQConsumer_SocketType fd,
                            ErrorHandle* error_out) {
    if (fd == 0) return false;
    return collector_op(h, error_out, [&](ZQConsumer& c) {
        DispatchScope scope(h);
        return c.dispatch_fd(fd);
    });
}

// ---- Direct polling of the data queues ------------------------------------------------

bool ZQConsumer_poll_data_queues(const ZQConsumerHandle* h, int timeout_ms, uint64_t* readable_ids,
                                 uint64_t* id_count_out) {
    if (h == nullptr || readable_ids == nullptr || id_count_out == nullptr) return false;
    *id_count_out = 0;
    // The descriptors are shared with the parent, which reads them.
    if (h->ptr && made_in_another_process(h)) return false;
    return c_guarded(false, [&] {
        std::vector<vorn::sys_poll_sock_t>& list = h->data_queue_poll_list;
        int ready = 0;
        const int err =
            vorn::sys_poll(list.data(), static_cast<int>(list.size()), &ready, timeout_ms);
        if (err != 0) {
            VORN_ERROR("Error " << err << " during poll");
            return false;
        }
        for (size_t i = 0; i < list.size(); ++i) {
            if ((list[i].events_ready & vorn::SYS_POLL_READ) == 0) continue;
            list[i].events_ready = 0;
            readable_ids[(*id_count_out)++] = i;
        }
        return true;
    });
}

bool ZQConsumer_get_source_for_queue(const ZQConsumerHandle* h, uint64_t queue_id,
                                     ZQConsumer_DataSource* source_out) {
    if (h == nullptr || source_out == nullptr || queue_id >= h->data_queues.size() ||
        (h->ptr && made_in_another_process(h)))
        return false;
    *source_out = static_cast<ZQConsumer_DataSource>(h->data_queues[queue_id].get_source());
    return true;
}

bool ZQConsumer_swap_data_queue(const ZQConsumerHandle* h, uint64_t queue_id,
                                ToolkitMessageHandle*** messages_out, uint64_t* message_count_out) {
    if (h == nullptr || messages_out == nullptr || message_count_out == nullptr ||
        queue_id >= h->data_queues.size() || (h->ptr && made_in_another_process(h)))
        return false;
    return c_guarded(false, [&] {
        MessageFifo taken;
        // A copy shares the queue; swap needs a mutable object.
        Tervane::Quillora::SourcedDataQueue queue = h->data_queues[queue_id];
        std::vector<std::unique_ptr<ToolkitMessageHandle>> handles;
        queue.swap(taken);
        handles.reserve(taken.size());
        while (!taken.empty()) {
            handles.push_back(std::make_unique<ToolkitMessageHandle>());
            handles.back()->ptr = std::move(taken.front());
            taken.pop();
        }
        auto array = std::make_unique<ToolkitMessageHandle*[]>(handles.size());
        for (size_t i = 0; i < handles.size(); ++i) array[i] = handles[i].release();
        *message_count_out = handles.size();
        *messages_out = array.release();
        return true;
    });
}

void ZQConsumer_delete_toolkit_message_array(const ToolkitMessageHandle** message_array) {
    delete[] message_array;
}

}  // extern "C"
