// The version text; QVHUB_VERSION and QVHUB_COMMIT come from the build.
#include "apps/qvhub/common/version.h"

std::string VersionText() {
  const std::string commit = QVHUB_COMMIT;
  return std::string("qvhub ") + QVHUB_VERSION + (commit.empty() ? "" : " (commit " + commit + ")");
}

std::string VersionNumber() {
  return QVHUB_VERSION;
}

std::string VersionCommit() {
  return QVHUB_COMMIT;
}
