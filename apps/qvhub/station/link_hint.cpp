// The hint of a client station's status when a link is down.
#include "apps/qvhub/station/link_hint.h"

#include <qvelsocketctrl/settings.h>

std::string ClientLinkHint(QVELC_SOCKET_LINKSTATUS status) {
  if (status == LINKSTATUS_ALL) return {};
  const settings::ReconnectSettings retries = settings::ReadReconnectSettings(nullptr);
  std::string hint;
  if (status != LINKSTATUS_MAIN) {  // the main link is down
    hint = retries.main
               ? "the main server's link is down and the station retries it (after a server's "
                 "drop order only the re-link order brings it back)"
               : "the main server's link is down: a server's re-link order brings it back "
                 "(qvhub config reconnect --main on lets the station retry it)";
  }
  if (status != LINKSTATUS_BACK) {  // the backup link is down
    if (!hint.empty()) hint += "; ";
    hint += retries.backup ? "the backup server's link is down and the station retries it"
                           : "the backup server's link is down and is not retried (qvhub config "
                             "reconnect --backup on lets the station retry it)";
  }
  return hint;
}
