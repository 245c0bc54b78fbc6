// vorn_HxqaHttpServerConnection: being built.
#include "vorn/server/vorn_HxqaHttpServerConnection.h"
