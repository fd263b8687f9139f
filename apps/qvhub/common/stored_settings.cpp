// The station settings read back from the registry store.
#include "apps/qvhub/common/stored_settings.h"

#include <fmt/format.h>

#include <qvelsocketctrl/tls_settings.h>

LSTATUS StoredListeningAddress(std::string* address) {
  settings::ReadReport report;
  *address = settings::ReadServerSettings(&report).localIp;
  if (report.storeError != ERROR_SUCCESS) return report.storeError;
  for (const settings::ValueIssue& issue : report.issues) {
    if (issue.problem == settings::ValueProblem::kTooLong) return ERROR_MORE_DATA;
  }
  return ERROR_SUCCESS;
}

StoredClientSet ReadStoredClientSet(int set) {
  StoredClientSet stored;
  stored.values = settings::ReadClientSettings(set, &stored.report);
  return stored;
}

StoredServerPorts ReadStoredServerPorts() {
  const settings::TlsSettings tls = settings::ReadTlsSettings(nullptr);
  return {!tls.listen || tls.plain, tls.listen, tls.port};
}

std::string ListeningText(const std::string& ip, const StoredServerPorts& ports) {
  const std::string plain = fmt::format("{}:{}", ip, kStationPort);
  if (!ports.tls) return plain;
  const std::string tls = fmt::format("{}:{} (TLS)", ip, ports.tlsPort);
  return ports.plain ? plain + " and " + tls : tls;
}

StoredClientLink ReadStoredClientLink(int set) {
  if (!settings::ReadClientUsesTls(set, nullptr)) return {};
  return {true, settings::ReadTlsSettings(nullptr).port};
}
