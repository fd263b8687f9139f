// The control sockets' paths.
#include "apps/qvhub/control/control_path.h"

#include <qvelsocketctrl/platform/home.h>

namespace {

std::string RunFolder() {
  return qv::QvelHome() + "/run/";
}

}  // namespace

std::string ServerControlPath() {
  return RunFolder() + "server.sock";
}

std::string ClientControlPath(int set) {
  return RunFolder() + "client-" + std::to_string(set) + ".sock";
}
