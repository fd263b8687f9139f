// The colour scheme of the control library: the system colours its windows are painted with.
// Safe to call from any thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <qvelsocketctrl/uilib/ui_types.h>

namespace ns_QVCommCtrl {

class QVEL_EXPORT CQVSysCtrlFace {
 public:
  // Colour index 1: the background of windows and dialogs.
  static constexpr int kColorWindowBackground = 1;

  // The scheme's colour for index as 0x00BBGGRR; an unknown index gets the background colour.
  static COLORREF GetDefaultQVSysColor(int index);
};

}  // namespace ns_QVCommCtrl
