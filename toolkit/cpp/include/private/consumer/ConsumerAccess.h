// ConsumerAccess: what the C interface reaches of a consumer beyond its public
// class (its data queues, the no-collector mode, the thread check), without
// the implementation's header and the Boost.Asio headers behind it.
#pragma once

#include <vector>

#include "ZQConsumer.h"
#include "private/delivery/SourcedDataQueue.h"

namespace Tervane {
namespace Quillora {
namespace ConsumerAccess {

// False for a consumer released at exit (or being deleted).
bool has_impl(const ZQConsumer& consumer);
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
