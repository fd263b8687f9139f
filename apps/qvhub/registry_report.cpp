#include "registry_report.h"

#include <fmt/format.h>

#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/settings.h>
#include "command.h"
#include "host_options.h"

int ReportRegistryFailure(const std::string& action, LSTATUS status) {
  std::string message = fmt::format("cannot {} in the registry store {}: {}", action,
                                    qv::RegistryFilePath(), settings::StatusText(status));
  if (status == ERROR_ACCESS_DENIED) message += " " + RightsHint();
  return Report(kExitFailure, message);
}
