// The consumer's exported C constants. Read-only objects, no state.
#include "quillora/quillora.h"

extern "C" {

const int HWM_UNLIMITED = 0;  // no high-water mark on the data sockets
const int NO_TIMEOUT = 0;     // a time-out setting that waits without limit

}  // extern "C"
