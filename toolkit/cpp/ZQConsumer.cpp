#include "ZQConsumer.h"
