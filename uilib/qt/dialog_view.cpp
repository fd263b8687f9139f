#include "uilib/qt/dialog_view.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QThread>
#include <algorithm>
#include <cassert>

#include <qvelsocketctrl/uilib/ui_types.h>

namespace qt_views {

using ns_QVCommCtrl::ControlKind;
using ns_QVCommCtrl::ControlState;
using ns_QVCommCtrl::CQVDialog;
using ns_QVCommCtrl::DialogState;

namespace {

// The views of the dialogs that have one (GUI thread only).
std::map<const CQVDialog*, QtDialogView*>& Views() {
  static std::map<const CQVDialog*, QtDialogView*> views;
  return views;
}

// False also while there is no application object.
bool OnGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// The dialog's window. Its own ways of closing (the close box, Escape) become the dialog's
// commands, so the dialog decides whether and how it ends; it never hides itself.
class DialogWindow : public QDialog {
 public:
  DialogWindow(CQVDialog& dialog, QWidget* parent) : QDialog(parent), dialog_(&dialog) {}

  // The dialog has gone; the window is only waiting to be deleted.
  void Detach() { dialog_ = nullptr; }

  // QDialog's accept would hide the window and finish it without the dialog's say.
  void accept() override {}
  void reject() override {
    // Escape: the Cancel command, whether or not the dialog has a Cancel button.
    if (dialog_ != nullptr)
      dialog_->SendMessage(WM_COMMAND, MAKELONG(static_cast<WORD>(IDCANCEL), BN_CLICKED), 0);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // An accepted event would let Qt hide the window whatever the dialog decides about WM_CLOSE.
    event->ignore();
    if (dialog_ != nullptr) dialog_->SendMessage(WM_CLOSE, 0, 0);
  }

 private:
  CQVDialog* dialog_;
};

QtDialogView::QtDialogView(CQVDialog& dialog, QWidget* parent) : dialog_(dialog) {
  assert(OnGuiThread() && "a Qt dialog view lives on the GUI thread");
  window_ = new DialogWindow(dialog, parent);
  window_->setObjectName(QStringLiteral("dialog-%1").arg(dialog.GetTemplateId()));
  Views()[&dialog] = this;
}

QtDialogView::~QtDialogView() {
  Dismantle();
  const auto found = Views().find(&dialog_);
  // A newer view of the same dialog may have taken the entry; that one must stay registered.
  if (found != Views().end() && found->second == this) Views().erase(found);
}

QtDialogView* QtDialogView::Of(const CQVDialog& dialog) {
  // Checked before the map is touched, as it has no lock. On another thread the answer is null,
  // which the modal driver treats as a dialog without a view.
  if (!OnGuiThread()) return nullptr;
  const auto found = Views().find(&dialog);
  return found != Views().end() ? found->second : nullptr;
}

QDialog* QtDialogView::Window() const {
  return window_.data();
}

QWidget* QtDialogView::Control(int id) const {
  const auto found = controls_.find(id);
  // Null for an unknown id; qobject_cast passes null through, so callers need just the one test
  // after their cast.
  return found != controls_.end() ? found->second.data() : nullptr;
}

// Runs from OnDestroyed and again from the destructor; the second run finds empty containers and
// no window. Connections go first because their handlers use this view, while the widgets live on
// until the deferred deletion.
void QtDialogView::Dismantle() {
  for (const QMetaObject::Connection& connection : connections_)
    QObject::disconnect(connection);
  connections_.clear();
  controls_.clear();
  rects_.clear();
  list_boxes_.clear();
  if (window_) window_->Detach();
  if (window_ && QCoreApplication::instance() != nullptr) {
    window_->hide();
    // Later, not now: the call that destroys the dialog may come from one of its own widgets.
    window_->deleteLater();
  }
  window_.clear();
}

void QtDialogView::OnCreated(const DialogState& state) {
  if (!window_) return;
  const ns_QVCommCtrl::DialogTemplate* dialog = ns_QVCommCtrl::FindDialogTemplate(state.templateId);
  QFont font = dialog != nullptr ? DialogFont(*dialog) : window_->font();
  window_->setFont(font);
  // Measured after the font is set, because the window size and every control rectangle are
  // computed from these units.
  units_ = BaseUnitsOf(window_->font());

  Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (state.topmost) flags |= Qt::WindowStaysOnTopHint;
  window_->setWindowFlags(flags);
  // Qt applies a change of modality when a window is shown, so this has to come before show().
  if (dialog_.IsModal()) window_->setWindowModality(Qt::ApplicationModal);
  base_size_ = ToPixels(state.windowRect.Width(), state.windowRect.Height(), units_);
  window_->setFixedSize(base_size_);
  window_->setWindowTitle(FromUtf8(state.caption));
  for (const ControlState& control : state.controls)
    BuildControl(control);
  // Needs all the controls in place, since each label is compared with the rectangles of the
  // others.
  FitLabels();
  if (state.visible) window_->show();
}

void QtDialogView::OnDestroyed() {
  Dismantle();
}

void QtDialogView::OnShown(bool visible) {
  if (!window_) return;
  window_->setVisible(visible);
  if (visible) {
    window_->raise();
    window_->activateWindow();
  }
}

void QtDialogView::OnTopMostChanged(bool topmost) {
  if (!window_) return;
  // Read before the flag changes, or a visible window would stay hidden afterwards.
  const bool visible = window_->isVisible();
  window_->setWindowFlag(Qt::WindowStaysOnTopHint, topmost);  // hides the window
  if (visible) window_->show();
}

void QtDialogView::OnCaptionChanged(const std::string& caption) {
  if (window_) window_->setWindowTitle(FromUtf8(caption));
}

void QtDialogView::OnControlTextChanged(int id, const std::string& text) {
  QWidget* widget = Control(id);
  const QString value = FromUtf8(text);
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    // The operator's own typing comes back here: leave the field (and its cursor) alone.
    if (edit->text() != value) {
      const QSignalBlocker blocker(edit);
      edit->setText(value);
    }
  } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
    button->setText(value);
  } else if (auto* label = qobject_cast<QLabel*>(widget)) {
    label->setText(value);
    // A longer or shorter text can move other controls and resize the window, so the whole layout
    // is redone.
    FitLabels();
  }
}

void QtDialogView::OnControlCreated(const ControlState& control) {
  // The placeholder with this id, if there is one, must leave the maps before the new widget takes
  // its entries.
  RemoveControl(control.id);
  BuildControl(control);
  FitLabels();
}

void QtDialogView::OnListReset(int id) {
  if (auto* list = qobject_cast<QListWidget*>(Control(id))) {
    // Without the blocker, clearing a selected line would come back through itemSelectionChanged
    // as a SetCurSel call.
    const QSignalBlocker blocker(list);
    list->clear();
  }
}

void QtDialogView::OnListLineAdded(int id, int index, const std::string& text) {
  auto* list = qobject_cast<QListWidget*>(Control(id));
  if (list == nullptr) return;
  // A list scrolled to its end follows the new lines; one the operator scrolled back stays put.
  const QScrollBar* bar = list->verticalScrollBar();
  // Taken before the insertion, which can raise the maximum and make a list at its end look
  // scrolled back.
  const bool at_end = bar->value() == bar->maximum();
  const QSignalBlocker blocker(list);
  list->insertItem(index, FromUtf8(text));
  if (at_end) list->scrollToBottom();
}

void QtDialogView::OnListLineDeleted(int id, int index) {
  auto* list = qobject_cast<QListWidget*>(Control(id));
  if (list == nullptr) return;
  const QSignalBlocker blocker(list);
  // takeItem hands the item over to the caller, who must delete it; for no such row it returns
  // null, which delete accepts.
  delete list->takeItem(index);
}

void QtDialogView::OnListSelectionChanged(int id, int index) {
  auto* list = qobject_cast<QListWidget*>(Control(id));
  if (list == nullptr) return;
  const QSignalBlocker blocker(list);
  if (index < 0) {
    // Qt keeps the current row and the selection apart, so both are cleared.
    list->setCurrentRow(-1);
    list->clearSelection();
  } else {
    list->setCurrentRow(index);
  }
}

void QtDialogView::OnEnded(int result) {
  // Set by the modal driver while its event loop runs, so that the end of the dialog quits that
  // loop.
  if (ended_handler_) ended_handler_(result);
}

void QtDialogView::RemoveControl(int id) {
  const auto found = controls_.find(id);
  if (found == controls_.end()) return;
  // Deleting the widget also ends its connections; the handles left in connections_ can still be
  // disconnected later without effect.
  if (found->second) delete found->second.data();
  controls_.erase(found);
  rects_.erase(id);
  list_boxes_.erase(id);
}

void QtDialogView::BuildControl(const ControlState& control) {
  QWidget* widget = nullptr;
  const int id = control.id;
  const QString text = FromUtf8(control.text);
  switch (control.kind) {
    case ControlKind::kPushButton:
    case ControlKind::kDefPushButton: {
      auto* button = new QPushButton(text, window_);
      button->setDefault(control.kind == ControlKind::kDefPushButton);
      // Buttons in a QDialog are auto-default unless told otherwise, and a focused one would take
      // Enter from the template's default button.
      button->setAutoDefault(control.kind == ControlKind::kDefPushButton);
      connections_.push_back(QObject::connect(button, &QPushButton::clicked, button,
                                              [this, id] { dialog_.ClickButton(id); }));
      widget = button;
      break;
    }
    case ControlKind::kLabel: {
      auto* label = new QLabel(text, window_);
      // Markup in a text, such as "<b>", is shown as typed instead of being interpreted.
      label->setTextFormat(Qt::PlainText);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      widget = label;
      break;
    }
    case ControlKind::kEdit:
    case ControlKind::kIPAddress: {
      auto* edit = new QLineEdit(text, window_);
      if (control.kind == ControlKind::kIPAddress)
        edit->setPlaceholderText(QStringLiteral("0.0.0.0"));
      // textEdited reports typing but not setText, so text coming from the dialog is not sent back
      // to it.
      connections_.push_back(QObject::connect(
          edit, &QLineEdit::textEdited, edit,
          [this, id](const QString& value) { dialog_.SetDlgItemText(id, value.toStdString()); }));
      widget = edit;
      break;
    }
    case ControlKind::kListBox: {
      auto* list = new QListWidget(window_);
      list->setSelectionMode(QAbstractItemView::SingleSelection);
      list->setUniformItemSizes(true);
      list->setVerticalScrollBarPolicy((control.style & WS_VSCROLL) ? Qt::ScrollBarAsNeeded
                                                                    : Qt::ScrollBarAlwaysOff);
      list->setHorizontalScrollBarPolicy((control.style & WS_HSCROLL) ? Qt::ScrollBarAsNeeded
                                                                      : Qt::ScrollBarAlwaysOff);
      // Lines and selection are filled in before the signal is connected, so the starting state is
      // not reported as the operator's choice.
      for (const std::string& line : control.lines)
        list->addItem(FromUtf8(line));
      if (control.selection >= 0) list->setCurrentRow(control.selection);
      auto box = std::make_unique<ns_QVCommCtrl::CQVListBox>();
      // Kept only when the dialog confirms the list box; otherwise the selection handler finds no
      // entry and does nothing.
      if (box->Attach(&dialog_, id)) list_boxes_[id] = std::move(box);
      // The selection, not the current row: Qt makes the first line current when the list takes
      // the focus, which must not select a station.
      connections_.push_back(
          QObject::connect(list, &QListWidget::itemSelectionChanged, list, [this, id, list] {
            const auto found = list_boxes_.find(id);
            if (found == list_boxes_.end()) return;
            const QModelIndexList selected = list->selectionModel()->selectedIndexes();
            found->second->SetCurSel(selected.isEmpty() ? -1 : selected.front().row());
          }));
      widget = list;
      break;
    }
    case ControlKind::kFrame: {
      auto* frame = new QFrame(window_);
      frame->setFrameShape(QFrame::Box);
      widget = frame;
      break;
    }
  }
  if (widget == nullptr) return;
  widget->setObjectName(QStringLiteral("control-%1").arg(id));
  widget->setProperty("controlId", id);
  // This rectangle is never shifted afterwards. FitLabels starts from it on each run, so repeated
  // fits do not add up.
  rects_[id] = ToPixels(control.rect, units_);
  widget->setGeometry(rects_[id]);
  widget->setEnabled(control.IsEnabled());
  widget->setVisible(control.IsVisible());
  controls_[id] = widget;
}

// Makes room for label texts wider than the template allowed. The first pass finds the largest
// lack and the leftmost column in the way, the second moves everything from that column on by one
// common shift, and the last widens the labels. With a gap of 6, a label at 10 needing 70 pixels
// beside a field at 60 lacks 10 + 70 + 6 - 60 = 26: the field moves to 86, the window grows by 26
// and the label may be 86 - 6 - 10 = 70 wide.
void QtDialogView::FitLabels() {
  if (!window_) return;
  // What each shown label lacks before the control beside it (or the window's edge): its text
  // keeps one average character's width (four dialog units) before it.
  const int gap = std::max(1, units_.x);
  struct Fit {
    int id;
    int needed;
    int next;  // the left edge of the control beside it, or the window's right edge
  };
  std::vector<Fit> fits;
  int shift = 0;
  int column = base_size_.width();
  for (const auto& [id, widget] : controls_) {
    auto* label = qobject_cast<QLabel*>(widget.data());
    const auto own = rects_.find(id);
    if (label == nullptr || own == rects_.end()) continue;
    const QRect base = own->second;
    Fit fit{id, label->fontMetrics().horizontalAdvance(label->text()) + 1, base_size_.width()};
    for (const auto& [other, rect] : rects_) {
      // QRect's bottom is the last row inside, so controls that merely touch, one above the other,
      // are not beside each other.
      const bool beside = rect.top() <= base.bottom() && rect.bottom() >= base.top();
      // Controls starting at or left of the label's own edge do not limit it, such as a frame
      // drawn around it.
      if (other != id && beside && rect.left() > base.left())
        fit.next = std::min(fit.next, rect.left());
    }
    fits.push_back(fit);
    const int lacking = base.left() + fit.needed + gap - fit.next;
    // isVisibleTo holds for a label not hidden itself even before the window is shown, which is
    // when OnCreated calls this. Hidden labels do not widen the window.
    if (label->isVisibleTo(window_) && lacking > 0) {
      // One shift for all, the largest needed, keeps controls that were aligned in a column
      // aligned.
      shift = std::max(shift, lacking);
      column = std::min(column, fit.next);
    }
  }
  const auto moved = [&](int left) { return shift > 0 && left >= column ? shift : 0; };
  for (const auto& [id, widget] : controls_) {
    const auto own = rects_.find(id);
    if (!widget || own == rects_.end()) continue;
    widget->setGeometry(own->second.translated(moved(own->second.left()), 0));
  }
  // Each label as wide as its text, up to the gap before what is beside it now.
  for (const Fit& fit : fits) {
    // The label may itself stand at or right of the column, so its own left edge is moved as well
    // as its neighbour's.
    const QRect base = rects_[fit.id].translated(moved(rects_[fit.id].left()), 0);
    const int next = fit.next + moved(fit.next);
    // Never narrower than the template's width; a wider text grows only as far as the gap allows,
    // which can still cut off a label that was hidden when the shift was chosen.
    const int width = fit.needed > base.width()
                          ? std::max(base.width(), std::min(fit.needed, next - gap - base.left()))
                          : base.width();
    controls_[fit.id]->setGeometry(base.x(), base.y(), width, base.height());
  }
  // Computed from the base size, so the window shrinks back once the long text is gone.
  window_->setFixedSize(base_size_.width() + shift, base_size_.height());
}

}  // namespace qt_views
