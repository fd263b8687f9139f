// Message boxes. Headless, a box goes to the sink the host installs (qvhub prints it; the Qt view
// shows a real box that closes itself after the time-out) and the call returns at once.
// Safe to call from any thread; the sink runs on the calling thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <functional>
#include <string>

#include <qvelsocketctrl/uilib/ui_types.h>

namespace ns_QVCommCtrl {

// One message box as asked for.
struct QVEL_EXPORT MessageBoxRequest {
  std::string caption;
  std::string text;  // UTF-8; lines separated by "\r\n"
  UINT style = MB_OK;
  int timeoutMs = 0;  // the box closes by itself after this long; 0 or less: never
};

// Shows the box and returns the button that closed it (IDOK when it timed out).
using MessageBoxSink = std::function<int(const MessageBoxRequest&)>;

// Installs the process's sink and returns the one it replaces. An empty sink restores the
// default, which prints one line to stderr.
QVEL_EXPORT MessageBoxSink SetMessageBoxSink(MessageBoxSink sink);

// Shows text in a box with caption; returns the sink's answer (headless: IDOK at once). The
// colour scheme is not used by the headless view and may be null.
QVEL_EXPORT int QVMessageBox(const std::string& text, const void* colorScheme,
                             const std::string& caption, UINT style, int timeoutMs);

}  // namespace ns_QVCommCtrl
