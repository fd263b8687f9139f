#include <qvelsocketctrl/uilib/syscolor.h>

namespace ns_QVCommCtrl {

COLORREF CQVSysCtrlFace::GetDefaultQVSysColor(int index) {
  switch (index) {
    case 0:
      return RGB(32, 32, 32);  // text
    case 2:
      return RGB(160, 160, 160);  // frames and borders
    case kColorWindowBackground:
    default:
      return RGB(232, 232, 232);  // a calm light grey
  }
}

}  // namespace ns_QVCommCtrl
