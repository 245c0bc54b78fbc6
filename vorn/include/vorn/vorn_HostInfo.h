// Moved to vorn/proc/vorn_HostInfo.h; this path stays so that existing includes compile.
#pragma once
#include "vorn/proc/vorn_HostInfo.h"
