// SourcedDataQueue: a data queue tagged with the source its messages come
// from (MARKET for workers, RECOVERY for the recovery channel). Copies share
// the tagged queue.
#pragma once

#include <memory>

#include "ZQConsumer.h"
#include "private/delivery/IDataQueue.h"

namespace Tervane {
namespace Quillora {

class SourcedDataQueue : public IDataQueue {
public:
    SourcedDataQueue(const std::shared_ptr<IDataQueue>& queue, ZQConsumer::DataSource source)
        : m_queue(queue), m_source(source) {}

    ZQConsumer::DataSource get_source() const { return m_source; }
    vorn::sys_socket_t get_fd() const override { return m_queue->get_fd(); }
    void swap(MessageFifo& queue) override { m_queue->swap(queue); }

private:
    std::shared_ptr<IDataQueue> m_queue;
    ZQConsumer::DataSource m_source;
};

}  // namespace Quillora
}  // namespace Tervane
