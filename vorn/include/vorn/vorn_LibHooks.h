// Moved to vorn/proc/vorn_LibHooks.h; this path stays so that existing includes compile.
#pragma once
#include "vorn/proc/vorn_LibHooks.h"
