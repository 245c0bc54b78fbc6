// Moved to vorn/log/vorn_LogSink.h; this path stays so that existing includes compile.
#pragma once
#include "vorn/log/vorn_LogSink.h"
