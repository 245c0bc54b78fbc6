#include "private/ConnectionRecoverer.h"
