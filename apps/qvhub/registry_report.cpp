/*
 * Builds one message from the attempted action, the store's file path and the status text, and
 * passes it to Report, whose status it returns.
 */
#include "registry_report.h"

#include <fmt/format.h>

#include "command.h"
#include "config/settings.h"
#include "host_options.h"
#include "platform/home.h"

int ReportRegistryFailure(const std::string& action, LSTATUS status) {
  std::string message = fmt::format("cannot {} in the registry store {}: {}", action,
                                    qv::RegistryFilePath(), settings::StatusText(status));
  if (status == ERROR_ACCESS_DENIED) message += " " + RightsHint();
  return Report(kExitFailure, message);
}
