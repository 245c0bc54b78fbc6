// Moved to vorn/sys/vorn_Lockable.h; this path stays so that existing includes compile.
#pragma once
#include "vorn/sys/vorn_Lockable.h"
