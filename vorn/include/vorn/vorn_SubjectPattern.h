// Moved to vorn/text/vorn_SubjectPattern.h; this path stays so that existing includes compile.
#pragma once
#include "vorn/text/vorn_SubjectPattern.h"
