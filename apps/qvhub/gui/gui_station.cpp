// qvhub gui: the station host with its operator window and the hub's dialogs as Qt windows.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <qvelsocketctrl/db/db_uri.h>
#include "apps/qvhub/gui/gui_control.h"
#include "apps/qvhub/gui/gui_station.h"
#include "apps/qvhub/gui/operator_window.h"
#include "apps/qvhub/station/host_output.h"
#include "uilib/qt/qt_views.h"

namespace {

// Where Qt finds no display it ends the program; say what to do instead, and end it cleanly.
QtMessageHandler previous_handler = nullptr;
void ReportFatalStartup(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtFatalMsg) {
    if (previous_handler != nullptr) previous_handler(type, context, text);
    return;
  }
  const QString first_line = text.section(QLatin1Char('\n'), 0, 0).trimmed();
  std::fprintf(stderr,
               "qvhub: the window cannot be shown (%s); run qvhub server or qvhub client for the "
               "same station without a window\n",
               first_line.toLocal8Bit().constData());
  std::_Exit(kExitFailure);
}

bool HasDisplay() {
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// SIGINT and SIGTERM end the station as closing its window does (the hub's orderly stop).
int signal_pipe[2] = {-1, -1};
void OnStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signal_pipe[1], &byte, 1);
}

}  // namespace

int RunGuiStation(const GuiStationOptions& options) {
  DBsSetNode node;
  if (const int status = PrepareStationHost(options.host, &node); status != kExitOk) return status;
  if (!HasDisplay()) {
    return Report(kExitFailure, std::string("no display (DISPLAY is not set): run ") +
                                    (options.role == 1 ? "qvhub server" : "qvhub client") +
                                    " for the same station without a window");
  }
  // A reader of our output that goes away must not end the program in the middle of a stop.
  std::signal(SIGPIPE, SIG_IGN);

  static int argc = 1;
  static char name[] = "qvhub";
  static char* argv[] = {name, nullptr};
  previous_handler = qInstallMessageHandler(ReportFatalStartup);
  QApplication app(argc, argv);
  qInstallMessageHandler(previous_handler);
  QApplication::setApplicationName(QStringLiteral("qvhub"));

  HostOutput output(options.json);
  // A second station on the control socket's path is refused before anything starts.
  GuiControl control(options.role, options.set, output);
  if (const int status = control.Open(); status != kExitOk) return status;
  OperatorWindow window(options.role, options.set, output);
  qt_views::QtViews views(qt_views::QtViews::Options{
      &window, [&output](const ns_QVCommCtrl::MessageBoxRequest& request) {
        output.MessageBox(request.caption, request.text);
        return IDOK;
      }});
  GuiOwnerWindow owner(output, window);
  owner.CreateEx();

  auto hub = std::make_unique<CQVELSocketCtrlWnd>();
  hub->SetDBSetParam(node, DBsSetNode{});
  if (!hub->Create(&owner)) {
    return Report(kExitFailure, "cannot start the hub: its device database " +
                                    DescribeSetNode(node) + " could not be opened");
  }
  window.Attach(hub.get());
  control.Attach(hub.get());

  std::unique_ptr<QSocketNotifier> stop_notifier;
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    stop_notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(stop_notifier.get(), &QSocketNotifier::activated, &app,
                     [] { QApplication::quit(); });
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
  }

  window.show();
  // The links open once the window is up, so the operator sees what it is doing.
  QTimer::singleShot(0, &window, [&window] { window.StartLinks(); });
  app.exec();

  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  stop_notifier.reset();
  for (int& fd : signal_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  window.Attach(nullptr);
  control.Attach(nullptr);
  hub.reset();  // the orderly stop, while the views and the application still exist
  return kExitOk;
}
