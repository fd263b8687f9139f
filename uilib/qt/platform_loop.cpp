#include "uilib/qt/platform_loop.h"

#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>

#include <qvelsocketctrl/platform/window.h>

namespace qt_views {
namespace {
// While polling, a message can wait about this long before it is handled.
constexpr int kPollIntervalMs = 10;
}  // namespace

PlatformLoopBridge::PlatformLoopBridge() {
  // Messages already waiting are handled on the first pass of the loop.
  const int fd = qv::MessageQueueFd();
  if (fd >= 0) {
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                     [] { qv::PumpPendingMessages(); });
    return;
  }
  std::fprintf(stderr, "qvelsocketctrl: no message descriptor; polling the messages instead\n");
  poll_timer_ = std::make_unique<QTimer>();
  QObject::connect(poll_timer_.get(), &QTimer::timeout, poll_timer_.get(),
                   [] { qv::PumpPendingMessages(); });
  poll_timer_->start(kPollIntervalMs);
}

// Defined here because the unique_ptr members need the complete Qt types to delete them.
PlatformLoopBridge::~PlatformLoopBridge() = default;

}  // namespace qt_views
