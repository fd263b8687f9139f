// The facade's views for hosts that watch the hub: its counters and its links, gathered from
// the roles and the trace files.
#include <qvelsocketctrl/QVELSocketCtrlWnd.h>
#include <qvelsocketctrl/db/QVELCDBControl.h>
#include "client/client_role.h"
#include "server/server_role.h"

HubStatistics CQVELSocketCtrlWnd::GetStatistics() const {
  HubStatistics statistics;
  statistics.role = m_nSocketRole;
  m_server->AddStatistics(&statistics);
  m_client->AddStatistics(&statistics);
  statistics.traceLinesWritten = m_traceLog->LinesWritten();
  statistics.traceLinesLost = m_traceLog->LinesLost();
  return statistics;
}

void CQVELSocketCtrlWnd::SetRefusalListener(std::function<void(const HubRefusal&)> listener) {
  m_server->Gate().SetListener(std::move(listener));
}

HubLinkMonitor CQVELSocketCtrlWnd::GetLinkMonitor() const {
  HubLinkMonitor links;
  m_server->AddLinkEntries(&links);
  m_client->AddLinkEntries(&links);
  return links;
}

settings::PacingSettings CQVELSocketCtrlWnd::GetPacing() const {
  return m_server->Pacing();
}

DbConnectionState CQVELSocketCtrlWnd::GetDatabaseState() const {
  return m_dbControl->ConnectionState();
}
