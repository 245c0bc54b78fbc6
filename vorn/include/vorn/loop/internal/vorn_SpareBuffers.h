// vorn_SpareBuffers: each thread's spare read and write buffer, which the
// thread's buffered connections (TcpConnection2) share. A connection's buffer
// is held only while it holds bytes: an empty one is given back to the
// thread's slot (or freed when the slot already has one as large, or the
// buffer is larger than the slot keeps) and the slot's is taken before bytes
// go into an empty buffer, so idle connections hold none and one read or
// write buffer per thread serves them all. A connection that needs one while
// the slot is empty (others hold bytes, or a nested delivery) makes its own.
// The calling thread's slot only; touches no connection.
#pragma once

#include <cstddef>

#include "vorn/text/vorn_DynBuffer.h"

namespace vorn {
namespace spare_buffers {

// The calling thread's spare buffers, its slot made on first use; null once
// the thread's end gave them back (a connection closed later, from another
// thread-end step, frees its buffers itself) or when no slot can be kept.
DynBuffer* read_spare();
DynBuffer* write_spare();

// Before bytes go into `own`: an empty `own` smaller than `need` trades with
// a larger spare.
void take_spare(DynBuffer& own, DynBuffer* spare, size_t need);
// `own` emptied: kept by the slot when it is the larger (within the slot's
// limit), else freed; `own` holds no buffer after.
void give_back_spare(DynBuffer& own, DynBuffer* spare);

}  // namespace spare_buffers
}  // namespace vorn
