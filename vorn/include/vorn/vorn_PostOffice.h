// Moved to vorn/bus/vorn_PostOffice.h; this path stays so that existing includes compile.
#pragma once
#include "vorn/bus/vorn_PostOffice.h"
