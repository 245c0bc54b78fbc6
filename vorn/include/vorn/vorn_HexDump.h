// Moved to vorn/text/vorn_HexDump.h; this path stays so that existing includes compile.
#pragma once
#include "vorn/text/vorn_HexDump.h"
