// The one-line error report of every sub-command.
#include <iostream>
#include <string>

#include "apps/qvhub/common/command.h"

int Report(int status, const std::string& message) {
  std::cerr << "qvhub: " << message << '\n';
  return status;
}
