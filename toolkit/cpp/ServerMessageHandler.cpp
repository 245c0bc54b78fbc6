#include "private/ServerMessageHandler.h"
