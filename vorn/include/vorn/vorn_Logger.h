// Moved to vorn/log/vorn_Logger.h; this path stays so that existing includes compile.
#pragma once
#include "vorn/log/vorn_Logger.h"
