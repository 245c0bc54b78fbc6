// Moved to vorn/sys/vorn_TmpBuffer.h; this path stays so that existing includes compile.
#pragma once
#include "vorn/sys/vorn_TmpBuffer.h"
