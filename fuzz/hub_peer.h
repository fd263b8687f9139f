// Fuzz-only access to the hub's members: the hub names this class its test peer, and a fuzz
// program links no test code, so it brings its own. Window thread only (the fuzzing thread).
#pragma once

#include <cstddef>
#include <string>

#include "hub/QVELSocketCtrlWnd.h"

class CQVELSocketCtrlWndTestPeer {
 public:
  explicit CQVELSocketCtrlWndTestPeer(CQVELSocketCtrlWnd& hub) : hub_(hub) {}

  // Ends the two workers, so that the server queue is the fuzz target's to take from.
  void StopWorkers() {
    SetEvent(hub_.m_hStopEvent);
    WaitForSingleObject(hub_.m_hServerThread, INFINITE);
    WaitForSingleObject(hub_.m_hClientThread, INFINITE);
  }
  LinkTable& Links() { return hub_.m_arrLinkInfo; }
  MessageQueue& ServerQueue() { return hub_.m_arrServerMsg; }
  // What a worker does after it removed a message of source from its queue.
  void QueuedMessageRemoved(SOCKET source) { hub_.OnQueuedMessageRemoved(source); }
  // The connections with a message begun but not yet complete.
  std::size_t PartialMessageCount() { return hub_.m_partialMessages.size(); }

  int GetIPAddressParam() { return hub_.GetIPAddressParam(); }
  int GetClientParam(int set) { return hub_.GetClientParam(set); }
  std::string LocalIP() { return hub_.m_strLocalIP; }
  std::string ServerIP() { return hub_.m_strServerIP; }
  std::string BackServerIP() { return hub_.m_strBackServerIP; }
  std::string ClientIP() { return hub_.m_strClientIP; }
  std::string ClientName() { return hub_.m_strClientName; }
  int ClientPreTime() { return hub_.m_nClientPreTime; }
  int ClientVTRCom() { return hub_.m_nClientVTRCom; }

 private:
  CQVELSocketCtrlWnd& hub_;
};
