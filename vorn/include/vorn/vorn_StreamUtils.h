// Moved to vorn/text/vorn_StreamUtils.h; this path stays so that existing includes compile.
#pragma once
#include "vorn/text/vorn_StreamUtils.h"
