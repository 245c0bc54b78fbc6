// vorn_HttpHandler: being built.
#include "vorn/server/vorn_HttpHandler.h"
