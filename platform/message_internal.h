// Internal to the platform layer: posting a message whose delivery depends on a condition that
// is checked on the receiving thread, just before the window procedure would run.
#pragma once

#include <cstdint>

#include <qvelsocketctrl/platform/types.h>

namespace platform_internal {

// Called on the receiving thread at delivery time; false drops the message.
using DeliveryCheck = bool (*)(std::uint64_t tag);

// Like PostMessage, but the message is dropped when check(tag) is false at delivery time (the
// socket layer uses it so that events of a socket closed meanwhile never reach a window).
BOOL PostCheckedMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, DeliveryCheck check,
                        std::uint64_t tag);

}  // namespace platform_internal
