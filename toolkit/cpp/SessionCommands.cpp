#include "private/SessionCommands.h"
