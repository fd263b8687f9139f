// The Win32 names that dialogs, controls and message boxes use: result codes, window and control
// styles, show and placement flags, the dialog messages, rectangles and colours.
// Plain data: safe to use from any thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <qvelsocketctrl/platform/types.h>

// Dialog results and the ids of the standard buttons.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Message box styles (the hub passes 0).
constexpr UINT MB_OK = 0x00000000;

// ShowWindow commands.
constexpr int SW_HIDE = 0;
constexpr int SW_SHOW = 5;

// Window styles.
constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_DISABLED = 0x08000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_BORDER = 0x00800000;
constexpr DWORD WS_VSCROLL = 0x00200000;
constexpr DWORD WS_HSCROLL = 0x00100000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_TABSTOP = 0x00010000;
// Dialog styles.
constexpr DWORD DS_SETFONT = 0x00000040;
constexpr DWORD DS_MODALFRAME = 0x00000080;
// Control styles.
constexpr DWORD LBS_NOTIFY = 0x0001;
constexpr DWORD LBS_SORT = 0x0002;
constexpr DWORD LBS_NOINTEGRALHEIGHT = 0x0100;
constexpr DWORD ES_AUTOHSCROLL = 0x0080;
constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;

// SetWindowPos flags.
constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;

// Dialog messages. A button press arrives as WM_COMMAND with MAKELONG(id, BN_CLICKED) in wParam.
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr WORD BN_CLICKED = 0;

// List box result for "no such line" and "no selection".
constexpr int LB_ERR = -1;

// The place in the z-order that SetWindowPos puts a window at; pass &wndTopMost and so on.
struct QVEL_EXPORT WindowZOrder {
  int order;  // one of the four values below
};
inline constexpr WindowZOrder wndTop{0};
inline constexpr WindowZOrder wndBottom{1};
inline constexpr WindowZOrder wndTopMost{-1};
inline constexpr WindowZOrder wndNoTopMost{-2};

// A rectangle; in the headless dialogs its unit is the dialog unit of the template.
struct QVEL_EXPORT CRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  constexpr CRect() = default;
  constexpr CRect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}
  constexpr int Width() const { return right - left; }
  constexpr int Height() const { return bottom - top; }
  constexpr bool operator==(const CRect&) const = default;
};

// Colours (COLORREF, 0x00BBGGRR, comes with the platform types).
constexpr COLORREF RGB(int red, int green, int blue) {
  return static_cast<COLORREF>((red & 0xff) | ((green & 0xff) << 8) | ((blue & 0xff) << 16));
}
constexpr int GetRValue(COLORREF color) {
  return static_cast<int>(color & 0xff);
}
constexpr int GetGValue(COLORREF color) {
  return static_cast<int>((color >> 8) & 0xff);
}
constexpr int GetBValue(COLORREF color) {
  return static_cast<int>((color >> 16) & 0xff);
}
