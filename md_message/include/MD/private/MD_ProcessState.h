// MD_ProcessState: the process-wide values of the message library that no
// class holds, declared for the library's own sources. Like every piece of
// process-wide state of the library (dictionary, type table, default
// allocators, pools, report counters), they are defined in libquorvet alone
// (MD_ProcessState.cpp); the toolkit's compiled-in copy of the library
// refers to them there, so the process has one of each with any compiler.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace MD {
namespace process_state {

// The factories' remembered encoding preference: the last accepted value
// read from "message/preferred.conf", 72 (MsgT) until one is read.
extern uint8_t rememberedPreference;

// The preference read on the first createPreferred call, once per process.
extern std::once_flag initialPreferenceOnce;
extern uint8_t initialPreference;

// The dictionary's load generation: one more at every load, reload and
// destroy. A message decoded under an earlier generation may hold a freed
// dictionary (its address may even be taken again by a later load).
extern std::atomic<uint64_t> dictionaryGeneration;

}  // namespace process_state
}  // namespace MD
