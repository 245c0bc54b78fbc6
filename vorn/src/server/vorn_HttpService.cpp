// vorn_HttpService: being built.
#include "vorn/server/vorn_HttpService.h"
