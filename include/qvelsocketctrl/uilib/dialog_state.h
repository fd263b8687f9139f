// The state of a dialog and its controls as the dialog library holds it and a view renders it.
// Plain data (snapshots): safe to pass between threads.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <string>
#include <vector>

#include <qvelsocketctrl/uilib/dialog_template.h>
#include <qvelsocketctrl/uilib/ui_types.h>

namespace ns_QVCommCtrl {

struct QVEL_EXPORT ControlState {
  int id = 0;
  ControlKind kind = ControlKind::kLabel;
  CRect rect;                      // dialog units, client coordinates
  std::string text;                // the window text (label, button, edit, address field)
  DWORD style = 0;                 // WS_VISIBLE, WS_DISABLED, LBS_*, ES_* bits
  std::vector<std::string> lines;  // list box lines, line 0 the oldest
  int selection = LB_ERR;          // list box selection, LB_ERR for none

  bool IsVisible() const { return (style & WS_VISIBLE) != 0; }
  bool IsEnabled() const { return (style & WS_DISABLED) == 0; }
  bool IsButton() const {
    return kind == ControlKind::kPushButton || kind == ControlKind::kDefPushButton;
  }
};

struct QVEL_EXPORT DialogState {
  int templateId = 0;
  std::string caption;
  bool visible = false;
  bool topmost = false;
  CRect windowRect;                    // dialog units; starts at 0,0 with the template's size
  std::vector<ControlState> controls;  // template (tab) order

  const ControlState* FindControl(int id) const {
    for (const ControlState& control : controls)
      if (control.id == id) return &control;
    return nullptr;
  }
  ControlState* FindControl(int id) {
    for (ControlState& control : controls)
      if (control.id == id) return &control;
    return nullptr;
  }
};

}  // namespace ns_QVCommCtrl
