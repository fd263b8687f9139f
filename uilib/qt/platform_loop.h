// PlatformLoopBridge: drives the platform's message loop of the calling thread from Qt's event
// loop: a notifier on the thread's message descriptor handles the waiting window messages
// (socket events, posted and sent messages) whenever it becomes readable, also inside nested
// loops (modal dialogs, message boxes).
// Owned by the thread that creates it, which must run a Qt event loop.
#pragma once

#include <memory>

class QSocketNotifier;
class QTimer;

namespace qt_views {

class PlatformLoopBridge {
 public:
  PlatformLoopBridge();
  ~PlatformLoopBridge();
  PlatformLoopBridge(const PlatformLoopBridge&) = delete;
  PlatformLoopBridge& operator=(const PlatformLoopBridge&) = delete;

  // False when the thread has no message descriptor and a short timer polls instead.
  bool UsesDescriptor() const { return notifier_ != nullptr; }

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<QTimer> poll_timer_;  // only without a descriptor
};

}  // namespace qt_views
