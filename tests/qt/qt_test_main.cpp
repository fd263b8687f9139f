// The Qt tests' main: a QApplication on the offscreen platform (no display needed) for the whole
// run, then the tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

namespace {

QtMessageHandler previous_handler = nullptr;

// The offscreen platform says so each time a window is raised; that is not news to a test.
void QuietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QStringLiteral("This plugin does not support"))) return;
  if (previous_handler != nullptr) previous_handler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  previous_handler = qInstallMessageHandler(QuietOffscreen);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
