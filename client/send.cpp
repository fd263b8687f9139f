// The client role's send of the host's commands: to the main server, or to the backup server
// when the main link is down or its send fails.
#include <fmt/format.h>

#include <qvelsocketctrl/codec.h>
#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/uilib/messagebox.h>
#include <qvelsocketctrl/uilib/translate.h>
#include "client/client_role.h"
#include "platform/file.h"

namespace {

void ShowSendError() {
  const std::string text = QVTranslate("IDS_UPLOADTASKSET_CLIENTSOCKSENDCMDERROR", 0, 1) + "\r\n" +
                           QVFormat("IDS_MATRIXSWITCHSERVER_FAILCODE", {SOCKET_ERROR});
  ns_QVCommCtrl::QVMessageBox(text, nullptr, "Error", 0, 5000);
}

}  // namespace

int ClientRole::SendCommand(const tagQVELCTaskCmdInfo& cmdInfo) {
  const MessageImage image = EncodeMessage(cmdInfo);
  const std::shared_ptr<Connection> main = Live(ServerLink::kMain);
  const std::shared_ptr<Connection> back = Live(ServerLink::kBackup);
  // A link whose stream was broken by part of an image is released; only that socket, for the
  // client worker may have linked again meanwhile (the completion waits up to 2 s).
  const auto sendOn = [&](ServerLink link, Connection& connection) {
    const SendResult result = connection.Send(image);
    if (result == SendResult::kBrokenStream) ReleaseLink(link, connection.sock());
    return result;
  };
  // The time stamp is taken when the line is written, after the sends (which may wait for room).
  const auto writeTrace = [&] {
    services_.trace->Write(
        trace_files::kClientSend,
        fmt::format("{} Send Socket Message to Manager, Task is {},cmd is {} \r\n",
                    qv::LocalTimeStamp(), GuidToString(cmdInfo.guidTask), cmdInfo.nCmd));
  };
  if (main) {
    if (sendOn(ServerLink::kMain, *main) == SendResult::kDelivered) {
      writeTrace();
      return 1;
    }
    if (back && sendOn(ServerLink::kBackup, *back) == SendResult::kDelivered) {
      counters_.failovers.Add();
      writeTrace();
      return 1;
    }
    ShowSendError();
    return 0;
  }
  if (back && sendOn(ServerLink::kBackup, *back) == SendResult::kDelivered) {
    counters_.failovers.Add();
    return 1;
  }
  ShowSendError();
  return 0;
}
