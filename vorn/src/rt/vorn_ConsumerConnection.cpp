// vorn_ConsumerConnection: the consumer connection: request and message queues, the notify pair,
// open and close, the communication thread's main loop and the statistics line. (being built)
#include "vorn/private/vorn_ConsumerConnection.h"
