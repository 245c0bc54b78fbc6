// vorn_RT_FieldMap: being built.
#include "vorn/rt/vorn_RT_FieldMap.h"
