// ConsumerAccess: the C interface's calls into a consumer's implementation.
#include "private/consumer/ConsumerAccess.h"

#include "private/consumer/LiveConsumers.h"
#include "private/consumer/ZQConsumerImpl.h"
#include "private/timers/ThreadOwner.h"

namespace Tervane {
namespace Quillora {
namespace ConsumerAccess {

// Each inside the consumer's call gate, as the facade's own calls.
bool has_impl(const ZQConsumer& consumer) {
    return static_cast<bool>(ZQConsumerImpl::Call(*ZQConsumerImpl::get_impl(consumer)));
}

std::vector<SourcedDataQueue> data_queues(const ZQConsumer& consumer) {
    const ZQConsumerImpl& impl = *ZQConsumerImpl::get_impl(consumer);
    const ZQConsumerImpl::Call in(impl);
    return in ? impl.get_data_queues() : std::vector<SourcedDataQueue>();
}

void remove_collector(ZQConsumer& consumer) {
    ZQConsumerImpl& impl = *ZQConsumerImpl::get_impl(consumer);
    const ZQConsumerImpl::Call in(impl);
    if (in) impl.remove_collector();
}

bool made_in_this_process(const ZQConsumer& consumer) {
    return ZQConsumerImpl::get_impl(consumer)->made_in_this_process();
}

Error refused_in_another_process() { return ZQConsumerImpl::refused_in_another_process(); }

bool deletion_waits_for_current_thread(const ZQConsumer& consumer) {
    const ZQConsumerImpl& impl = *ZQConsumerImpl::get_impl(consumer);
    // Forgotten in another process: nothing to wait for.
    if (!impl.made_in_this_process()) return false;
    if (impl.inside_call() || ThreadOwner::current() == impl.owner_tag()) return true;
    const ZQConsumerImpl::Call in(impl);
    return in && impl.on_own_thread();
}

bool destroy(ZQConsumer* consumer) {
    LiveConsumers::take_left_running();
    delete consumer;
    return !LiveConsumers::take_left_running();
}

}  // namespace ConsumerAccess
}  // namespace Quillora
}  // namespace Tervane
