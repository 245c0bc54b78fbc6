// vorn_WuxLogger: being built.
#include "vorn/server/vorn_WuxLogger.h"
