// The window messages of the hub: those its own window receives and the notifications it gives
// its owner window. The numbers are the system's and every peer of the owner relies on them; this
// header is the one place they are written.
#pragma once

#include <qvelsocketctrl/platform/types.h>

// Messages the hub window receives.
constexpr UINT WM_QVEL_SERVER_SOCKET = 0x2346;       // listening and station sockets' events
constexpr UINT WM_QVEL_CLIENT_SOCKET = 0x2347;       // the main-server connection's events
constexpr UINT WM_QVEL_BACK_CLIENT_SOCKET = 0x2359;  // the backup-server connection's events
constexpr UINT WM_QVEL_BREAK_SOCKET_LINK = 0x2357;   // sent by the dialog's break-link button

// Notifications to the owner window (decimal 9033, 9034, 9035 and 9060).
constexpr UINT WM_QVEL_INIT_ANSWER = 0x2349;     // posted: the server answered the station's init
constexpr UINT WM_QVEL_CLIENT_COMMAND = 0x234A;  // sent: wParam -> tagQVELCTaskCmdInfo (client)
constexpr UINT WM_QVEL_SERVER_COMMAND = 0x234B;  // sent: wParam -> tagQVELCTaskCmdInfo (server)
constexpr UINT WM_QVEL_DEAD_STATIONS = 0x2364;   // sent: wParam, lParam -> CStringArray
