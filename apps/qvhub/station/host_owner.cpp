// The station host's owner window.
#include "apps/qvhub/station/host_owner.h"

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>

LRESULT HostOwnerWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_QVEL_INIT_ANSWER:
      output_.Owner(msg, nullptr, nullptr, nullptr);
      return 0;
    case WM_QVEL_CLIENT_COMMAND:
    case WM_QVEL_SERVER_COMMAND:
      // The record is the hub's and valid only while this runs.
      output_.Owner(msg, reinterpret_cast<const tagQVELCTaskCmdInfo*>(wParam), nullptr, nullptr);
      return 0;
    case WM_QVEL_DEAD_STATIONS: {
      const CStringArray empty;
      const auto* guids = wParam ? reinterpret_cast<const CStringArray*>(wParam) : &empty;
      const auto* names = lParam ? reinterpret_cast<const CStringArray*>(lParam) : &empty;
      output_.Owner(msg, nullptr, guids, names);
      return 0;
    }
    default:
      return CWnd::WindowProc(msg, wParam, lParam);
  }
}
