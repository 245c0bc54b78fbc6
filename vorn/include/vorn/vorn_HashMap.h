// Moved to vorn/text/vorn_HashMap.h; this path stays so that existing includes compile.
#pragma once
#include "vorn/text/vorn_HashMap.h"
