// Placeholder definitions; the consumer's construction, operations and
// shut-down land next.
#include "private/ZQConsumerImpl.h"

#include "private/Collector.h"
#include "private/ConnectionInfo.h"
#include "private/ControlChannel.h"
#include "private/RecoveryChannel.h"
#include "private/ServerMessageHandler.h"
#include "private/SessionCommands.h"
#include "private/SubscriptionCommands.h"
#include "private/Worker.h"

namespace Tervane {
namespace Quillora {

// Provides the consumer's operations as pairs of overloads: the shorter one adds the current event
// handler and forwards to the longer one, which returns NoError at once without calling that
// handler. State is limited to the watermark, the socket factories, the event handler settings and
// the collector; the status queries return fixed values.
ZQConsumerImpl::ZQConsumerImpl(int high_watermark) : m_high_watermark(high_watermark) {}
ZQConsumerImpl::~ZQConsumerImpl() {}
// Keeps its own copy of the factories, replacing any set earlier; the integer is ignored.
void ZQConsumerImpl::init(int, const SocketFactorySet& factories) { m_factories = factories; }
void ZQConsumerImpl::init_heartbeat_thread() {}
// Hands out the consumer's own pointer without passing ownership, so it must not be deleted by the
// caller.
ZQConsumerImpl* ZQConsumerImpl::get_impl(const ZQConsumer& consumer) { return consumer.m_impl; }
std::vector<SourcedDataQueue> ZQConsumerImpl::get_data_queues() const { return {}; }
void ZQConsumerImpl::remove_collector() { m_collector.reset(); }

// The handler is fetched at the time of the call, so replacing it later does not affect a call
// already forwarded. The other short overloads follow the same pattern.
Error ZQConsumerImpl::stop(bool async) { return stop(async, get_event_handler()); }
Error ZQConsumerImpl::stop(bool, const EventHandler&) { return Error::NoError; }
// Seven neighbouring parameters are strings, so swapping two of them still compiles; keep this
// order the same in both overloads and at each call.
Error ZQConsumerImpl::authenticate(const std::string& host, const std::string& user,
                                   const std::string& serial, const std::string& key_id,
                                   const std::string& key, const std::string& counter,
                                   const std::string& path, bool force_input, bool async) {
    return authenticate(host, user, serial, key_id, key, counter, path, force_input, async,
                        get_event_handler());
}
Error ZQConsumerImpl::authenticate(const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&, const std::string&,
                                   const std::string&, bool, bool, const EventHandler&) {
    return Error::NoError;
}
Error ZQConsumerImpl::connect(bool async) { return connect(async, get_event_handler()); }
// NoError here means only that the call returned; connected() still gives false afterwards.
Error ZQConsumerImpl::connect(bool, const EventHandler&) { return Error::NoError; }
Error ZQConsumerImpl::disconnect(bool async) { return disconnect(async, get_event_handler()); }
Error ZQConsumerImpl::disconnect(bool, const EventHandler&) { return Error::NoError; }
Error ZQConsumerImpl::log_in(bool request_files, bool async) {
    return log_in(request_files, async, get_event_handler());
}
Error ZQConsumerImpl::log_in(bool, bool, const EventHandler&) { return Error::NoError; }
Error ZQConsumerImpl::subscribe(const std::string& topic, ZQConsumer::SnapshotMode snapshot_mode,
                                ZQConsumer::DataMode data_mode, bool async) {
    return subscribe(topic, snapshot_mode, data_mode, async, get_event_handler());
}
Error ZQConsumerImpl::subscribe(const std::string&, ZQConsumer::SnapshotMode, ZQConsumer::DataMode,
                                bool, const EventHandler&) {
    return Error::NoError;
}
Error ZQConsumerImpl::unsubscribe(const std::string& topic, bool async) {
    return unsubscribe(topic, async, get_event_handler());
}
Error ZQConsumerImpl::unsubscribe(const std::string&, bool, const EventHandler&) {
    return Error::NoError;
}
// contents_out is forwarded by reference, and the longer overload does not write to it, so the
// caller's string keeps its previous value.
Error ZQConsumerImpl::request_file(const std::string& filename, std::string& contents_out,
                                   bool async) {
    return request_file(filename, contents_out, async, get_event_handler());
}
Error ZQConsumerImpl::request_file(const std::string&, std::string&, bool, const EventHandler&) {
    return Error::NoError;
}
// Both times have the same type, so the compiler does not catch a swapped begin and end.
Error ZQConsumerImpl::recover(const std::string& topic, time_t begin_time, time_t end_time,
                              ZQConsumer::DataMode data_mode, bool async) {
    return recover(topic, begin_time, end_time, data_mode, async, get_event_handler());
}
Error ZQConsumerImpl::recover(const std::string&, time_t, time_t, ZQConsumer::DataMode, bool,
                              const EventHandler&) {
    return Error::NoError;
}

// These four queries are constant and do not depend on what earlier calls returned.
bool ZQConsumerImpl::connected() const { return false; }
bool ZQConsumerImpl::authenticated() const { return false; }
bool ZQConsumerImpl::logged_in() const { return false; }
bool ZQConsumerImpl::is_subscribed(const std::string&) const { return false; }
// The closure is a raw pointer handed on with the callback; nothing here manages its lifetime.
void ZQConsumerImpl::set_event_handler(ZQConsumer::EventCallback callback, void* closure) {
    m_settings.set_event_handler(callback, closure);
}

Error ZQConsumerImpl::send_heartbeat(const Command::ptr&) { return Error::NoError; }
// A default time_point is the clock's epoch, so an age computed from it is very large rather than
// zero.
std::chrono::system_clock::time_point ZQConsumerImpl::last_heartbeat_time() const {
    return std::chrono::system_clock::time_point();
}
// A value-initialised uuid is the nil one, the same for every consumer, so it cannot tell
// connections apart.
boost::uuids::uuid ZQConsumerImpl::connection_id() const { return boost::uuids::uuid(); }
void ZQConsumerImpl::reset_connection() {}
// Passes the caller's handler straight on, bypassing the default one that connect(bool) would
// fetch.
Error ZQConsumerImpl::connect_async(const EventHandler& handler) { return connect(true, handler); }
void ZQConsumerImpl::queue_and_arm(const Command::ptr&) {}
void ZQConsumerImpl::complete_command(const Command::ptr&) {}
// Ignores the command type and arguments, and returns NoError without queueing anything.
Error ZQConsumerImpl::run(Command::Type, const Args&, bool, const EventHandler&) {
    return Error::NoError;
}

}  // namespace Quillora
}  // namespace Tervane
