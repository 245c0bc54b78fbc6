// MD_ReusableContainer: emits the two pool types and their process-wide
// pools (defined inline in the header) into each library that carries the
// message code. The pools' objects are unique symbols, so when both
// libraries are loaded every caller reaches one pool per type. Any thread
// may use them; they are created on first use and destroyed at process exit.
#include "MD/MD_ReusableContainer.h"

namespace MD {

template class ReusableContainer<MsgData>;
template class ReusableContainer<Optimizer>;
template class detail::ProcessWidePool<MsgData>;
template class detail::ProcessWidePool<Optimizer>;

}  // namespace MD
