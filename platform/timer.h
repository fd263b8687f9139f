// Timers: a window's timer posts WM_TIMER (wParam the timer's id) to the window's thread every
// period until it is killed, as on Windows. One timer thread serves the process.
// Safe to call from any thread.
#pragma once

#include <cstdint>

#include <qvelsocketctrl/platform/types.h>

constexpr UINT WM_TIMER = 0x0113;

namespace qv {

// Sets the window's timer id to fire every elapseMs (at least 1); setting it again restarts it
// with the new period. Returns id, or 0 when hwnd is no window or id is 0.
std::uintptr_t SetTimer(HWND hwnd, std::uintptr_t id, UINT elapseMs);
// Stops the timer; a WM_TIMER of it still queued is dropped. FALSE when there was none.
BOOL KillTimer(HWND hwnd, std::uintptr_t id);

}  // namespace qv
