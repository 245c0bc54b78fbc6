// vorn_HttpContext: being built.
#include "vorn/server/vorn_HttpContext.h"
