// vorn_RT_Publisher2: the second-generation publisher: several services
// through one router connection. (being built)
#include "vorn/private/vorn_RT_Publisher2Impl.h"
