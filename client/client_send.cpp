// The client role's send of the host's commands, and its release.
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
  const std::shared_ptr<Connection> main = links_.Live(ServerLink::kMain);
  const std::shared_ptr<Connection> back = links_.Live(ServerLink::kBackup);
  // A link whose stream was broken by part of an image is lost; only that connection, for the
  // client worker may have linked again meanwhile (the completion waits up to 2 s).
  const auto sendOn = [&](const std::shared_ptr<Connection>& connection) {
    const SendResult result = connection->Send(image);
    if (result == SendResult::kBrokenStream) connection->Close(CloseReason::kSendFailed);
    return result;
  };
  // The time stamp is taken when the line is written, after the sends (which may wait for room).
  const auto writeTrace = [&] {
    context_.services.trace->Write(
        trace_files::kClientSend,
        fmt::format("{} Send Socket Message to Manager, Task is {},cmd is {} \r\n",
                    qv::LocalTimeStamp(), GuidToString(cmdInfo.guidTask), cmdInfo.nCmd));
  };
  if (main) {
    if (sendOn(main) == SendResult::kDelivered) {
      writeTrace();
      return 1;
    }
    if (back && sendOn(back) == SendResult::kDelivered) {
      context_.counters.failovers.Add();
      writeTrace();
      return 1;
    }
    ShowSendError();
    return 0;
  }
  if (back && sendOn(back) == SendResult::kDelivered) {
    context_.counters.failovers.Add();
    return 1;
  }
  ShowSendError();
  return 0;
}

void ClientRole::Release(int type) {
  switch (type) {
    case 0:
      links_.ReleaseLink(ServerLink::kMain);
      qv::Sleep(Pacing().betweenLinksMs);  // always, and without the lock
      links_.ReleaseLink(ServerLink::kBackup);
      context_.queue.Clear();
      break;
    case 1:
      links_.ReleaseLink(ServerLink::kMain);
      break;
    case 2:
      links_.ReleaseLink(ServerLink::kBackup);
      break;
    default:
      break;
  }
}
