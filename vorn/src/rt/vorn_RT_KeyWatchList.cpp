// vorn_RT_KeyWatchList: the first-generation publisher's watch list: which tags watch which key.
#include "vorn/private/vorn_RT_KeyWatchList.h"
