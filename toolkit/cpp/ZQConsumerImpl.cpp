#include "private/ZQConsumerImpl.h"
