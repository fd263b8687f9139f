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

#if defined(__SANITIZE_THREAD__)
// Qt is not built with TSan: what its own threads (the image conversion pool) share under its own
// locks looks like a race. Only the calls that Qt's libraries make into the interceptors (malloc,
// memcpy, ...) are ignored; our code stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n";
}
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  previous_handler = qInstallMessageHandler(QuietOffscreen);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
