#include "private/SubscriptionCommands.h"
