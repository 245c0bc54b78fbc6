// ConsumerAccess: what the C interface reaches of a consumer beyond its public
// class (its data queues, the no-collector mode, the thread check), without
// the implementation's header and the Boost.Asio headers behind it.
#pragma once

#include <vector>

#include "Error.h"
#include "ZQConsumer.h"
#include "private/delivery/SourcedDataQueue.h"

namespace Tervane {
namespace Quillora {
namespace ConsumerAccess {

// False for a consumer released at exit (or being deleted), and in a process
// other than the consumer's.
bool has_impl(const ZQConsumer& consumer);
// False in a forked child for a consumer inherited from the parent: nothing
// of it may be used there (ZQConsumerImpl::made_in_this_process).
bool made_in_this_process(const ZQConsumer& consumer);
// ZQ_E_SHUTDOWN "Consumer made in another process".
Error refused_in_another_process();
// Each worker's queue (MARKET, worker order), then the recovery channel's
// (RECOVERY); empty once released at exit.
std::vector<SourcedDataQueue> data_queues(const ZQConsumer& consumer);
// Stops and destroys the consumer's collector (no-collector mode).
void remove_collector(ZQConsumer& consumer);
// True on a thread that the consumer's destruction would wait for: one of
// its own threads, or one inside one of its calls.
bool deletion_waits_for_current_thread(const ZQConsumer& consumer);
// Deletes the consumer; false when the exit handler left it running: its
// threads still call back, so what they reach must stay.
bool destroy(ZQConsumer* consumer);

}  // namespace ConsumerAccess
}  // namespace Quillora
}  // namespace Tervane
