// Device commands for the fixed module stations: the tape-deck command for "Tapewright", the
// matrix and satellite-receiver commands for "Gearwright".
#include "hub/QVELSocketCtrlWnd.h"
#include "hub/send_image.h"

int CQVELSocketCtrlWnd::SendDeviceCommand(const char* stationName,
                                          const tagQVELCTaskCmdInfo& message, int attempts) {
  if (!m_bSocketReady && !m_bBackSocketReady) return 0;
  const int role = m_nSocketRole;
  if (role == 0) return 0;
  if (role != 1) return 1;
  const auto found = m_arrLinkInfo.FindCopyByName(stationName);
  if (!found) return 0;
  const tagSocketLinkInfo& link = found->second;
  const auto image = EncodeMessage(message);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const SendResult result = SendImage(link.sock, image);
    if (result == SendResult::kDelivered) return 1;
    // Part of an image is on the stream: another whole image would shift it.
    if (result == SendResult::kBrokenStream) break;
  }
  DropFailedLink(link);
  return 0;
}

int CQVELSocketCtrlWnd::SendSocketVTRCommand(tagQVELCTaskCmdInfo cmdInfo) {
  return SendDeviceCommand(kTapeDeckStation, cmdInfo, 3);
}

int CQVELSocketCtrlWnd::SendSocketMatrixCommand(tagMatrixSendAndREVPara matrixPara) {
  tagQVELCTaskCmdInfo message;
  message.nPheCmdType = PHE_CMD_MATRIX;
  message.matrixPara = matrixPara;
  return SendDeviceCommand(kPeripheralStation, message, 1);
}

int CQVELSocketCtrlWnd::SendSocketSatRevCommand(tagSatRecvSendAndRevPara satRecvPara) {
  tagQVELCTaskCmdInfo message;
  message.nPheCmdType = PHE_CMD_SAT_RECV;
  message.satRecvPara = satRecvPara;
  return SendDeviceCommand(kPeripheralStation, message, 1);
}
