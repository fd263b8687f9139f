// Dialog templates: the dialogs' size, font, caption, style and controls, as stored once in
// resources/dialogs.json and compiled into the library; the headless and the Qt view build from
// the same data.
// Immutable after parsing: safe to read from any thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qvelsocketctrl/uilib/ui_types.h>

namespace ns_QVCommCtrl {

enum class ControlKind {
  kPushButton,
  kDefPushButton,
  kLabel,
  kEdit,
  kListBox,
  kFrame,      // a static frame
  kIPAddress,  // an address entry field (created at run time, never in a template)
};

// The template's name of a kind ("pushbutton", "label", ...).
QVEL_EXPORT const char* ControlKindName(ControlKind kind);

struct QVEL_EXPORT ControlTemplate {
  int id = 0;
  ControlKind kind = ControlKind::kLabel;
  CRect rect;        // dialog units, in the dialog's client coordinates
  std::string text;  // the template text (UTF-8)
  DWORD style = 0;   // WS_*, LBS_*, ES_* bits; hidden is the absence of WS_VISIBLE
};

struct QVEL_EXPORT DialogTemplate {
  int id = 0;
  std::string name;  // what the dialog is, for messages
  int width = 0;     // dialog units
  int height = 0;
  std::string fontFace;
  int fontPoints = 0;
  std::string caption;                    // the template caption
  DWORD style = 0;                        // WS_*, DS_* bits
  std::vector<ControlTemplate> controls;  // in template (tab) order

  const ControlTemplate* FindControl(int controlId) const;
};

// Parses a template document. On a malformed document returns nothing and sets error.
QVEL_EXPORT std::optional<std::vector<DialogTemplate>> ParseDialogTemplates(std::string_view json,
                                                                            std::string& error);

// The embedded template with this id; null when there is none (or the embedded document could
// not be read, which is reported once on stderr).
QVEL_EXPORT const DialogTemplate* FindDialogTemplate(int templateId);

}  // namespace ns_QVCommCtrl
