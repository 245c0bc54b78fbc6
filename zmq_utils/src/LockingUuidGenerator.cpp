// Locked UUID draws; the generator is not thread-safe on its own.
#include "zmq_utils/LockingUuidGenerator.h"

#include <boost/uuid/uuid_io.hpp>

namespace qdx {

boost::uuids::uuid LockingUuidGenerator::get_uuid() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_generator();
}

std::string LockingUuidGenerator::get_uuid_string() { return boost::uuids::to_string(get_uuid()); }

}  // namespace qdx
