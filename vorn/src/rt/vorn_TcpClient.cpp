// vorn_TcpClient: the reconnecting TCP client on the first-generation loop.
// (being built)
#include "vorn/rt/vorn_TcpClient.h"
