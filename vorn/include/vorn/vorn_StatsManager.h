// Moved to vorn/proc/vorn_StatsManager.h; this path stays so that existing includes compile.
#pragma once
#include "vorn/proc/vorn_StatsManager.h"
