// vorn_RT_ConsumerImpl: the record consumer engine: construction, connect, disconnect, statistics.
// (being built)
#include "vorn/private/vorn_RT_ConsumerImpl.h"
