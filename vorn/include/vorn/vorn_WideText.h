// Moved to vorn/text/vorn_WideText.h; this path stays so that existing includes compile.
#pragma once
#include "vorn/text/vorn_WideText.h"
