#include <qvelsocketctrl/uilib/dialog_template.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include <qvelsocketctrl/platform/text.h>
#include "uilib/embedded_resources.h"

namespace ns_QVCommCtrl {
namespace {

using nlohmann::json;

// Limits each number read by Numbers. An edge computed in Control is therefore at most 20000, far
// from overflowing an int.
constexpr int kMaxDialogUnits = 10000;

// Style matches these names exactly, including case, and a name without a row here fails the
// parse.
constexpr std::pair<const char*, DWORD> kStyleNames[] = {
    {"WS_POPUP", WS_POPUP},
    {"WS_CHILD", WS_CHILD},
    {"WS_VISIBLE", WS_VISIBLE},
    {"WS_DISABLED", WS_DISABLED},
    {"WS_CAPTION", WS_CAPTION},
    {"WS_BORDER", WS_BORDER},
    {"WS_VSCROLL", WS_VSCROLL},
    {"WS_HSCROLL", WS_HSCROLL},
    {"WS_SYSMENU", WS_SYSMENU},
    {"WS_TABSTOP", WS_TABSTOP},
    {"DS_SETFONT", DS_SETFONT},
    {"DS_MODALFRAME", DS_MODALFRAME},
    {"LBS_NOTIFY", LBS_NOTIFY},
    {"LBS_SORT", LBS_SORT},
    {"LBS_NOINTEGRALHEIGHT", LBS_NOINTEGRALHEIGHT},
    {"ES_AUTOHSCROLL", ES_AUTOHSCROLL},
};

// Read in both directions: Control maps a name to its kind and ControlKindName maps a kind back,
// so a new kind needs a row here for both.
constexpr std::pair<const char*, ControlKind> kKindNames[] = {
    {"pushbutton", ControlKind::kPushButton}, {"defpushbutton", ControlKind::kDefPushButton},
    {"label", ControlKind::kLabel},           {"edit", ControlKind::kEdit},
    {"listbox", ControlKind::kListBox},       {"frame", ControlKind::kFrame},
    {"ipaddress", ControlKind::kIPAddress},
};

// Reading a document: each step names what is wrong and where.
class TemplateReader {
 public:
  explicit TemplateReader(std::string& error) : error_(error) {}

  // The result is false in every case, so a check can report and leave in one return statement.
  bool Fail(const std::string& where, const std::string& what) {
    error_ = where + ": " + what;
    return false;
  }

  bool Int(const json& object, const char* key, int low, int high, int& out,
           const std::string& where) {
    const auto it = object.find(key);
    // A number written with a fraction, such as 3.0, is not an integer to the JSON library and is
    // refused here.
    if (it == object.end() || !it->is_number_integer())
      return Fail(where, std::string("\"") + key + "\" must be an integer");
    // The range is checked on 64 bits before narrowing; 4294967297 cast straight to int would
    // typically pass as 1. An unsigned value too big for int64 turns negative here and fails low,
    // which is 0 or 1 in the calls below.
    const auto value = it->get<std::int64_t>();
    if (value < low || value > high)
      return Fail(where, std::string("\"") + key + "\" out of range");
    out = static_cast<int>(value);
    return true;
  }

  bool Text(const json& object, const char* key, std::string& out, const std::string& where) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
      return Fail(where, std::string("\"") + key + "\" must be a string");
    out = it->get<std::string>();
    if (!qv::IsValidUtf8(out)) return Fail(where, std::string("\"") + key + "\" is not UTF-8");
    return true;
  }

  bool Style(const json& object, DWORD& out, const std::string& where) {
    const auto it = object.find("style");
    if (it == object.end() || !it->is_array())
      return Fail(where, "\"style\" must be an array of style names");
    // Bits are combined with OR, so order and repeated names make no difference, and an empty
    // array gives 0.
    out = 0;
    for (const json& name : *it) {
      if (!name.is_string()) return Fail(where, "a style name must be a string");
      bool known = false;
      for (const auto& [style_name, bits] : kStyleNames) {
        if (name.get<std::string>() == style_name) {
          out |= bits;
          known = true;
        }
      }
      if (!known) return Fail(where, "unknown style " + name.get<std::string>());
    }
    return true;
  }

  // [a, b, ...] of count integers in 0..kMaxDialogUnits.
  bool Numbers(const json& object, const char* key, std::size_t count, int* out,
               const std::string& where) {
    const auto it = object.find(key);
    // The length must match exactly, since out has room for count values and the callers use all
    // of them. After a failure out may be partly filled.
    if (it == object.end() || !it->is_array() || it->size() != count)
      return Fail(where, std::string("\"") + key + "\" must be an array of " +
                             std::to_string(count) + " integers");
    for (std::size_t i = 0; i < count; ++i) {
      const json& value = (*it)[i];
      if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
          value.get<std::int64_t>() > kMaxDialogUnits)
        return Fail(where, std::string("\"") + key + "\" holds a value out of range");
      out[i] = static_cast<int>(value.get<std::int64_t>());
    }
    return true;
  }

  bool Control(const json& object, ControlTemplate& control, const std::string& where) {
    if (!object.is_object()) return Fail(where, "a control must be an object");
    // The id is read first so that later messages can name the control, as in "dialog 7 control
    // 12: unknown kind x".
    if (!Int(object, "id", 0, 65535, control.id, where)) return false;
    const std::string at = where + " control " + std::to_string(control.id);
    std::string kind;
    if (!Text(object, "kind", kind, at)) return false;
    bool known = false;
    for (const auto& [kind_name, value] : kKindNames) {
      if (kind == kind_name) {
        control.kind = value;
        known = true;
      }
    }
    if (!known) return Fail(at, "unknown kind " + kind);
    int rect[4];
    if (!Numbers(object, "rect", 4, rect, at)) return false;
    // The document gives a position and a size, the rectangle holds edges: [10, 20, 50, 14]
    // becomes 10, 20, 60, 34.
    control.rect = CRect(rect[0], rect[1], rect[0] + rect[2], rect[1] + rect[3]);
    return Text(object, "text", control.text, at) && Style(object, control.style, at);
  }

  bool Dialog(const json& object, DialogTemplate& dialog) {
    if (!object.is_object()) return Fail("dialogs", "a dialog must be an object");
    if (!Int(object, "id", 1, 65535, dialog.id, "dialog")) return false;
    const std::string at = "dialog " + std::to_string(dialog.id);
    int size[2];
    if (!Text(object, "name", dialog.name, at) || !Numbers(object, "size", 2, size, at) ||
        !Text(object, "caption", dialog.caption, at) || !Style(object, dialog.style, at))
      return false;
    dialog.width = size[0];
    dialog.height = size[1];
    const auto font = object.find("font");
    if (font == object.end() || !font->is_object()) return Fail(at, "\"font\" must be an object");
    if (!Text(*font, "face", dialog.fontFace, at + " font") ||
        !Int(*font, "points", 1, 72, dialog.fontPoints, at + " font"))
      return false;
    const auto controls = object.find("controls");
    if (controls == object.end() || !controls->is_array())
      return Fail(at, "\"controls\" must be an array");
    // Used only to detect repeats; the vector keeps the document's order. FindControl returns the
    // first match, so a second control with the same id could never be found.
    std::set<int> ids;
    for (const json& entry : *controls) {
      ControlTemplate control;
      if (!Control(entry, control, at)) return false;
      if (!ids.insert(control.id).second)
        return Fail(at, "control id " + std::to_string(control.id) + " given twice");
      dialog.controls.push_back(std::move(control));
    }
    return true;
  }

 private:
  // Refers to the caller's string, which must outlive the reader.
  std::string& error_;
};

// Declared here because ParseDialogTemplates calls it before its definition in the second unnamed
// namespace, which is the same namespace within this source.
std::optional<std::vector<DialogTemplate>> ParseDocument(std::string_view text, std::string& error);

}  // namespace

const char* ControlKindName(ControlKind kind) {
  for (const auto& [name, value] : kKindNames)
    if (value == kind) return name;
  return "unknown";
}

// The pointer leads into controls and is valid only while that vector is left unchanged.
const ControlTemplate* DialogTemplate::FindControl(int controlId) const {
  for (const ControlTemplate& control : controls)
    if (control.id == controlId) return &control;
  return nullptr;
}

std::optional<std::vector<DialogTemplate>> ParseDialogTemplates(std::string_view text,
                                                                std::string& error) {
  try {
    return ParseDocument(text, error);
  } catch (const std::exception& e) {  // nothing escapes to callers, whatever the document holds
    error = std::string("unreadable document: ") + e.what();
    return std::nullopt;
  }
}

namespace {

std::optional<std::vector<DialogTemplate>> ParseDocument(std::string_view text,
                                                         std::string& error) {
  // With exceptions off, a syntax error comes back as a discarded value and gets its own message
  // below.
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    error = "not a JSON document";
    return std::nullopt;
  }
  // When the document is not an object the iterator is only a filler, and the first test of the
  // next condition settles the case before it is used.
  const auto dialogs = document.is_object() ? document.find("dialogs") : document.end();
  if (!document.is_object() || dialogs == document.end() || !dialogs->is_array()) {
    error = "the document has no \"dialogs\" array";
    return std::nullopt;
  }
  TemplateReader reader(error);
  std::vector<DialogTemplate> result;
  std::set<int> ids;
  // An empty array is no error: the result is then an empty list, not nullopt.
  for (const json& entry : *dialogs) {
    DialogTemplate dialog;
    if (!reader.Dialog(entry, dialog)) return std::nullopt;
    if (!ids.insert(dialog.id).second) {
      error = "dialog " + std::to_string(dialog.id) + " given twice";
      return std::nullopt;
    }
    result.push_back(std::move(dialog));
  }
  return result;
}

}  // namespace

// Initialising the static runs once even when several threads arrive together. The vector is const
// afterwards, so returned pointers stay valid until static objects are destroyed at exit.
const DialogTemplate* FindDialogTemplate(int templateId) {
  // Parsed once, on first use; the embedded document never changes.
  static const std::vector<DialogTemplate> templates = [] {
    std::string error;
    const auto document = uilib_internal::FindEmbeddedResource("dialogs.json");
    auto parsed = document ? ParseDialogTemplates(*document, error) : std::nullopt;
    // Without a document nothing was parsed and error is still empty, so the reason is filled in
    // here.
    if (!document) error = "not embedded";
    if (!parsed) {
      std::fprintf(stderr, "qvelsocketctrl: dialog templates: %s\n", error.c_str());
      // The empty list is kept like a good one: the parse is not tried again, and every lookup
      // returns null.
      return std::vector<DialogTemplate>{};
    }
    return std::move(*parsed);
  }();
  for (const DialogTemplate& dialog : templates)
    if (dialog.id == templateId) return &dialog;
  return nullptr;
}

}  // namespace ns_QVCommCtrl
