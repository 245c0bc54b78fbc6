// Moved to vorn/gen1/vorn_HttpHeader.h; this path stays so that existing includes compile.
#pragma once
#include "vorn/gen1/vorn_HttpHeader.h"
