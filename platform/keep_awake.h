#pragma once
// Keeps the computer from going to sleep while an upgrade runs: a sleeping
// host drops the USB adapter in the middle of a flash write and leaves the
// unit in its bootloader.
//
// On Windows the request belongs to the thread that makes it
// (SetThreadExecutionState): make and end it on the same thread. On POSIX
// nothing is asked (a desktop's own inhibitors are a matter for its session).

namespace platform {

class Keep_Awake {
public:
    Keep_Awake();
    ~Keep_Awake();
    Keep_Awake(const Keep_Awake&) = delete;
    Keep_Awake& operator=(const Keep_Awake&) = delete;
};

}  // namespace platform
