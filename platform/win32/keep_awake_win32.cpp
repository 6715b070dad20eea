#include "platform/keep_awake.h"

#include <windows.h>

namespace platform {

// Nothing to keep: the request belongs to the thread.
struct Keep_Awake::Lock {};

// The system stays awake (the display may still turn off) until the
// continuous request is replaced by one without ES_SYSTEM_REQUIRED.
Keep_Awake::Keep_Awake(Told told)
{
    const bool held = ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0;
    if (told) told(held, held ? QString() : QStringLiteral("Windows refused the request"));
}

Keep_Awake::~Keep_Awake()
{
    ::SetThreadExecutionState(ES_CONTINUOUS);
}

}  // namespace platform
