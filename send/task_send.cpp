// The host's task command send, in both roles, and DropFailedLink, which every server-role send
// uses for a station that cannot be reached.
#include <fmt/format.h>

#include "hub/QVELSocketCtrlWnd.h"
#include "hub/send_image.h"
#include "platform/file.h"
#include "protocol/codec.h"
#include "protocol/identity_text.h"
#include "uilib/messagebox.h"
#include "uilib/translate.h"

namespace {

void ShowClientSendError() {
  const std::string text = QVTranslate("IDS_UPLOADTASKSET_CLIENTSOCKSENDCMDERROR", 0, 1) + "\r\n" +
                           QVFormat("IDS_MATRIXSWITCHSERVER_FAILCODE", {SOCKET_ERROR});
  ns_QVCommCtrl::QVMessageBox(text, nullptr, "Error", 0, 5000);
}

}  // namespace

int CQVELSocketCtrlWnd::SendSocketCommand(tagQVELCTaskCmdInfo cmdInfo) {
  if (!m_bSocketReady && !m_bBackSocketReady) return 0;
  switch (m_nSocketRole.load()) {
    case 0:
      return SendClientCommand(cmdInfo);
    case 1:
      return SendServerCommand(cmdInfo);
    default:
      return 1;
  }
}

int CQVELSocketCtrlWnd::SendClientCommand(const tagQVELCTaskCmdInfo& cmdInfo) {
  const auto image = EncodeMessage(cmdInfo);
  SOCKET main = INVALID_SOCKET;
  SOCKET back = INVALID_SOCKET;
  {
    MutexLock lock(m_linkStateMutex);
    if (m_bSocketReady) main = m_sockClient;
    if (m_bBackSocketReady) back = m_sockBackClient;
  }
  // A link whose stream was broken by part of an image is released; only that socket, for the
  // client worker may have linked again meanwhile (the completion waits up to 2 s).
  const auto sendOn = [&](ClientLink link, SOCKET sock) {
    const SendResult result = SendImage(sock, image);
    if (result == SendResult::kBrokenStream) {
      ReleaseClientLink(link, sock);
      if (IsOwnerThread()) PrunePartialMessages();
    }
    return result;
  };
  // The time stamp is taken when the line is written, after the sends (which may wait for room).
  const auto writeTrace = [&] {
    WriteTraceLog("testClientSend.log",
                  fmt::format("{} Send Socket Message to Manager, Task is {},cmd is {} \r\n",
                              LocalTimeStamp(), GuidToString(cmdInfo.guidTask), cmdInfo.nCmd));
  };

  if (main != INVALID_SOCKET) {
    if (sendOn(ClientLink::kMain, main) == SendResult::kDelivered) {
      writeTrace();
      return 1;
    }
    if (back == INVALID_SOCKET) {
      ShowClientSendError();
      return 0;
    }
    if (sendOn(ClientLink::kBackup, back) == SendResult::kDelivered) {
      writeTrace();
      return 1;
    }
    ShowClientSendError();
    return 0;
  }
  if (sendOn(ClientLink::kBackup, back) == SendResult::kDelivered) return 1;
  ShowClientSendError();
  return 0;
}

int CQVELSocketCtrlWnd::SendServerCommand(const tagQVELCTaskCmdInfo& cmdInfo) {
  if (cmdInfo.nCmd == CMD_DROP_MAIN_LINK || cmdInfo.nCmd == CMD_RELINK_MAIN ||
      cmdInfo.nCmd == CMD_NOTIFY_ALL) {
    return SendMessageToAll(cmdInfo);
  }
  if (cmdInfo.nCmd == CMD_TEST_LIVE) {
    SendTestLiveMessage();
    return 1;
  }

  // One time stamp for the call; its lines go to "test.log" with one write at the end.
  const std::string stamp = LocalTimeStamp();
  const std::string device = GuidToString(cmdInfo.guidDevice);
  const std::string task = GuidToString(cmdInfo.guidTask);
  std::string lines;
  const auto finish = [&](int result) {
    WriteTraceLog("test.log", lines);
    return result;
  };

  const auto found = m_arrLinkInfo.FindCopyByStation(cmdInfo.guidDevice);
  if (!found) {
    lines +=
        fmt::format("{}  client is {},cmd is {}, not find Link!\r\n", stamp, device, cmdInfo.nCmd);
    return finish(0);
  }
  const tagSocketLinkInfo& link = found->second;
  const auto image = EncodeMessage(cmdInfo);
  const auto delivered = [&] {
    lines += fmt::format("{}  client is {},cmd is {},Task is {},socket is {}\r\n", stamp, device,
                         cmdInfo.nCmd, task, static_cast<int>(link.sock));
    return finish(1);
  };
  const auto failed = [&] {
    DropFailedLink(link);
    lines += fmt::format("{}  client is {},cmd is {},socket is {}, Send Cmd Error!\r\n", stamp,
                         device, cmdInfo.nCmd, static_cast<int>(link.sock));
    return finish(0);
  };

  switch (SendImage(link.sock, image)) {
    case SendResult::kDelivered:
      return delivered();
    case SendResult::kBrokenStream:
      // Part of the image went out and the rest could not follow in time: a second whole image
      // would shift the stream, so the station is dropped instead.
      return failed();
    case SendResult::kFailed:
      break;
  }
  Sleep(kRetryPauseMs);
  const SendResult retry = SendImage(link.sock, image);
  lines += fmt::format("{}  send twice client is {},cmd is {},Task is {}\r\n", stamp, device,
                       cmdInfo.nCmd, task);
  return retry == SendResult::kDelivered ? delivered() : failed();
}

void CQVELSocketCtrlWnd::DropFailedLink(const tagSocketLinkInfo& link) {
  // Only the thread that removes the link reports and closes it: a close event or a probe that
  // removed it first has said so already.
  if (m_arrLinkInfo.RemoveBySocket(link.sock)) {
    AddServerInfoLine("IDS_UPLOADTASKSET_SERVERSOCKSENDCMDERROR", link);
    net::Close(link.sock);
    m_backPressure.Forget(link.sock);
  }
  RefreshServerInfoLinks();
}

void CQVELSocketCtrlWnd::AddServerInfoLine(const char* key, const tagSocketLinkInfo& link) {
  m_dlgServerInfo.AddLinkInfo(
      QVFormat(key, {link.strDeviceName, FormatIPAddress(link), static_cast<int>(link.sock)}));
}
