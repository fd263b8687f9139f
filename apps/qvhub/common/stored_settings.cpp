// The station settings read back from the registry store.
#include "apps/qvhub/common/stored_settings.h"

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
