#include "apps/qvhub/common/registry_report.h"

#include <fmt/format.h>

#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/settings.h>
#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/host_options.h"

int ReportRegistryFailure(const std::string& action, LSTATUS status) {
  std::string message = fmt::format("cannot {} in the registry store {}: {}", action,
                                    qv::RegistryFilePath(), settings::StatusText(status));
  if (status == ERROR_ACCESS_DENIED) message += " " + RightsHint();
  return Report(kExitFailure, message);
}
