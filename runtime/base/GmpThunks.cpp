#include "runtime/base/GmpThunks.h"

#include "runtime/platform/SplitStack.h"

#if defined(QSORTT_SPLIT_STACK)
asm(RT_SPLIT_STACK_THUNK_MACROS
#include "SplitStackThunks.inc"
);
#endif
