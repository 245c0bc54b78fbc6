// Random version-4 UUIDs for any thread: one Mersenne-Twister generator,
// seeded when built, drawn under a lock.
//
// Owns: its generator and lock (a leaf lock).
// Threads: any; draws are serialised.
#pragma once

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <mutex>
#include <string>

namespace qdx {

class LockingUuidGenerator {
public:
    boost::uuids::uuid get_uuid();
    // 36 characters: lower-case hex groups of 8, 4, 4, 4 and 12 joined by '-'.
    std::string get_uuid_string();

private:
    std::mutex m_lock;
    boost::uuids::random_generator_mt19937 m_generator;
};

}  // namespace qdx
