// QtDialogView: the Qt Widgets view of one dialog: a real window built from the dialog's state
// (controls where the template puts them, dialog units converted with the dialog font), kept in
// step with every state change, with the operator's actions passed back to the dialog (a button
// press, a typed text, a selected list line). A label whose text is wider than its rectangle
// (the templates were drawn for shorter texts) takes the room it needs, and every label's text
// keeps an average character's width before the control beside it: those controls, and every
// control to the right of them, move right and the window widens (Windows would cut the text
// and let it touch the field instead).
// Only on the GUI thread, which must own the dialog (the view factory makes views only there).
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <qvelsocketctrl/uilib/dialog.h>
#include <qvelsocketctrl/uilib/dialog_view.h>
#include <qvelsocketctrl/uilib/listbox.h>
#include "uilib/qt/dialog_units.h"

class QDialog;

namespace qt_views {

class DialogWindow;

class QtDialogView : public ns_QVCommCtrl::DialogView {
 public:
  // parent: the window the dialog stays above (may be null: a window of its own).
  QtDialogView(ns_QVCommCtrl::CQVDialog& dialog, QWidget* parent);
  ~QtDialogView() override;
  QtDialogView(const QtDialogView&) = delete;
  QtDialogView& operator=(const QtDialogView&) = delete;

  // The view of dialog; null when it has none (headless, or its window is gone).
  static QtDialogView* Of(const ns_QVCommCtrl::CQVDialog& dialog);

  ns_QVCommCtrl::CQVDialog& Dialog() const { return dialog_; }
  // The dialog's window; null once Qt has deleted it (its parent went first).
  QDialog* Window() const;
  // The widget of control id; null when there is none.
  QWidget* Control(int id) const;
  DialogBaseUnits BaseUnits() const { return units_; }

  // Called when the dialog ends (EndDialog), with its result; the modal driver sets it.
  void SetEndedHandler(std::function<void(int result)> handler) {
    ended_handler_ = std::move(handler);
  }

  // DialogView.
  void OnCreated(const ns_QVCommCtrl::DialogState& state) override;
  void OnDestroyed() override;
  void OnShown(bool visible) override;
  void OnTopMostChanged(bool topmost) override;
  void OnCaptionChanged(const std::string& caption) override;
  void OnControlTextChanged(int id, const std::string& text) override;
  void OnControlCreated(const ns_QVCommCtrl::ControlState& control) override;
  void OnListReset(int id) override;
  void OnListLineAdded(int id, int index, const std::string& text) override;
  void OnListLineDeleted(int id, int index) override;
  void OnListSelectionChanged(int id, int index) override;
  void OnEnded(int result) override;

 private:
  void BuildControl(const ns_QVCommCtrl::ControlState& control);
  void RemoveControl(int id);
  // Places every control: where its template puts it, or moved right to make room for the
  // labels' texts (shift_ pixels from column_ on), the window widened to match.
  void FitLabels();
  void Dismantle();

  ns_QVCommCtrl::CQVDialog& dialog_;
  QPointer<DialogWindow> window_;
  DialogBaseUnits units_;
  std::map<int, QPointer<QWidget>> controls_;
  std::map<int, QRect> rects_;  // each control's rectangle in pixels, as its template gives it
  QSize base_size_;             // the window's size as its template gives it
  // The dialog's list boxes, bound for the operator's selections.
  std::map<int, std::unique_ptr<ns_QVCommCtrl::CQVListBox>> list_boxes_;
  // What the view connected to its widgets, cut when the view goes.
  std::vector<QMetaObject::Connection> connections_;
  std::function<void(int)> ended_handler_;
};

}  // namespace qt_views
