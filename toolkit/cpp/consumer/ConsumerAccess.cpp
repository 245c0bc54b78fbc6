// ConsumerAccess: the C interface's calls into a consumer's implementation.
#include "private/consumer/ConsumerAccess.h"

#include "private/consumer/ZQConsumerImpl.h"

namespace Tervane {
namespace Quillora {
namespace ConsumerAccess {

bool has_impl(const ZQConsumer& consumer) { return ZQConsumerImpl::get_impl(consumer) != nullptr; }

std::vector<SourcedDataQueue> data_queues(const ZQConsumer& consumer) {
    const ZQConsumerImpl* impl = ZQConsumerImpl::get_impl(consumer);
    return impl != nullptr ? impl->get_data_queues() : std::vector<SourcedDataQueue>();
}

void remove_collector(ZQConsumer& consumer) {
    ZQConsumerImpl* impl = ZQConsumerImpl::get_impl(consumer);
    if (impl != nullptr) impl->remove_collector();
}

bool runs_on_current_thread(const ZQConsumer& consumer) {
    const ZQConsumerImpl* impl = ZQConsumerImpl::get_impl(consumer);
    return impl != nullptr && impl->runs_on_current_thread();
}

}  // namespace ConsumerAccess
}  // namespace Quillora
}  // namespace Tervane
