// vorn_HttpUrlHandler: being built.
#include "vorn/server/vorn_HttpUrlHandler.h"
