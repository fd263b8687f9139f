// The server information dialog's lines of the server role.
#include "server/info_lines.h"

#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/uilib/translate.h>

namespace {

// The display text of each kind of line.
const char* LineKey(LinkInfoKind kind) {
  switch (kind) {
    case LinkInfoKind::kRegistered:
      return "IDS_MATRIXSWITCHSERVER_DEVICECONNECTINITSUCESS";
    case LinkInfoKind::kNotRegistered:
      return "IDS_MATRIXSWITCHSERVER_DEVICECONNECTNOINIT";
    case LinkInfoKind::kDisconnected:
      return "IDS_MATRIXSWITCHSERVER_DEVICEDISCONNECT";
    case LinkInfoKind::kProbeFailed:
      return "IDS_MATRIXSWITCHSERVER_DEVICETESTFAILED";
    case LinkInfoKind::kSendFailed:
      return "IDS_UPLOADTASKSET_SERVERSOCKSENDCMDERROR";
  }
  return "IDS_MATRIXSWITCHSERVER_DEVICEDISCONNECT";
}

}  // namespace

void AddLinkLine(CServerInfoDlg& dialog, LinkInfoKind kind, const tagSocketLinkInfo& link) {
  dialog.AddLinkInfo(QVFormat(LineKey(kind), {link.strDeviceName, FormatIPAddress(link),
                                              static_cast<int>(link.sock)}),
                     LinkInfoSubject{kind, link});
}

void AddMarkLine(CServerInfoDlg& dialog, const tagSocketLinkInfo& link, int flag,
                 DeviceMarks::Outcome outcome, int attempts, const std::string& reason) {
  const std::string state = QVTranslate(flag != 0 ? "IDS_MATRIXSWITCHSERVER_DEVICEMARKENABLED"
                                                  : "IDS_MATRIXSWITCHSERVER_DEVICEMARKDISABLED",
                                        0, 1);
  const std::string address = FormatIPAddress(link);
  const int sock = static_cast<int>(link.sock);
  switch (outcome) {
    case DeviceMarks::Outcome::kFailing:
      dialog.AddLinkInfo(QVFormat("IDS_MATRIXSWITCHSERVER_DEVICEMARKRETRY",
                                  {link.strDeviceName, address, sock, state, reason}));
      break;
    case DeviceMarks::Outcome::kWritten:
      dialog.AddLinkInfo(QVFormat("IDS_MATRIXSWITCHSERVER_DEVICEMARKWRITTEN",
                                  {link.strDeviceName, address, sock, state, attempts}));
      break;
    case DeviceMarks::Outcome::kGivenUp:
      dialog.AddLinkInfo(QVFormat("IDS_MATRIXSWITCHSERVER_DEVICEMARKGIVENUP",
                                  {link.strDeviceName, address, sock, state, attempts, reason}));
      break;
  }
}
