#include "platform/keep_awake.h"

#include <windows.h>

namespace platform {

// The system stays awake (the display may still turn off) until the
// continuous request is replaced by one without ES_SYSTEM_REQUIRED.
Keep_Awake::Keep_Awake()
{
    ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}

Keep_Awake::~Keep_Awake()
{
    ::SetThreadExecutionState(ES_CONTINUOUS);
}

}  // namespace platform
