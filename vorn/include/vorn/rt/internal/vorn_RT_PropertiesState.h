// vorn_RT_PropertiesState (private): the process-wide state behind JQW's property
// operations.
//
// Owns: the properties (a ConfigFile).
// Threads: any, under the state's own mutex (plain, a leaf: nothing else is
// taken while it is held, apart from what the configuration reader takes in
// a load). Must not: log while the mutex is held.
#pragma once

#include "vorn/config/vorn_ConfigFile.h"
#include "vorn/sys/vorn_Lockable.h"

namespace vorn {

class RT_GlobalState : public Lockable {
public:
    RT_GlobalState() : Lockable(false, false) {}

    ConfigFile cfg;

    // The one state of the process, created on first use (under
    // vorn_global_lock) and never destroyed.
    static RT_GlobalState& instance();
};

}  // namespace vorn
