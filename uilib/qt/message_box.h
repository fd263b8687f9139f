// The Qt message box sink: QVMessageBox shows a real box with its caption and text and an OK
// button, closed by the operator or by itself after its time-out. On the GUI thread the call
// returns when the box is gone (its nested event loop keeps the hub's events flowing); from
// another thread the box is handed to the GUI thread and the call returns at once, so a worker
// never waits on the GUI thread (which may be waiting for that worker).
// Safe to call from any thread.
#pragma once

#include <QWidget>
#include <functional>

#include <qvelsocketctrl/uilib/messagebox.h>

namespace qt_views {

// The window a box stays above (may answer null); asked on the GUI thread.
using BoxParent = std::function<QWidget*()>;

// A sink that shows boxes above parent() and first hands each request to also (may be empty: a
// host that also prints them).
ns_QVCommCtrl::MessageBoxSink MakeQtMessageBoxSink(BoxParent parent,
                                                   ns_QVCommCtrl::MessageBoxSink also);

}  // namespace qt_views
