// The one-line error report of every sub-command.
#include <iostream>
#include <string>

#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/visible_text.h"

int Report(int status, const std::string& message) {
  // A value echoed in the message (a path, a name, an option's text) cannot break its line.
  std::cerr << "qvhub: " << VisibleText(message) << '\n';
  return status;
}
