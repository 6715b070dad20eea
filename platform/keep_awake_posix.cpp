/*
 * Making and ending the object here leave lock_ empty and request nothing.
 */
#include "platform/keep_awake.h"

namespace platform {

Keep_Awake::Keep_Awake() = default;

Keep_Awake::~Keep_Awake() = default;

}  // namespace platform
