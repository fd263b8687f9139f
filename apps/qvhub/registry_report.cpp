#include "registry_report.h"

#include <fmt/format.h>

#include "command.h"
#include "host_options.h"
#include "platform/home.h"

std::string RegistryStatusText(LSTATUS status) {
  switch (status) {
    case ERROR_ACCESS_DENIED:
      return "access denied";
    case ERROR_FILE_NOT_FOUND:
      return "not found";
    case ERROR_BUSY:
      return "another program held it too long";
    case ERROR_BADDB:
      return "the file is not a registry store, or it is damaged";
    case ERROR_DISK_FULL:
      return "the disk is full";
    case ERROR_REGISTRY_IO_FAILED:
      return fmt::format("the file could not be read or written (error {})", status);
    default:
      return fmt::format("error {}", status);
  }
}

int ReportRegistryFailure(const std::string& action, LSTATUS status) {
  std::string message = fmt::format("cannot {} in the registry store {}: {}", action,
                                    RegistryFilePath(), RegistryStatusText(status));
  if (status == ERROR_ACCESS_DENIED) message += " " + RightsHint();
  return Report(kExitFailure, message);
}
