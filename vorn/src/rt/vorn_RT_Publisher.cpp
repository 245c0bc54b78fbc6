// vorn_RT_Publisher: the first-generation publisher: router connection, service announcement and output.
#include "vorn/private/vorn_RT_PublisherImpl.h"
