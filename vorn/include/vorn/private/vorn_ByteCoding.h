// vorn_ByteCoding: the framework's name for the byte coding shared with the
// message library (common/include/ByteCoding.h). Header-only, any thread.
#pragma once

#include "ByteCoding.h"
