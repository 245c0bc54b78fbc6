// vorn_RT_Message: being built.
#include "vorn/rt/vorn_RT_Message.h"

#include "vorn/private/vorn_RT_MessageRep.h"
#include "vorn/rt/vorn_RT_Fids.h"
