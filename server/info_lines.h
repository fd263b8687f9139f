// The lines the server role writes in the server information dialog's connection list: one per
// registration, link ended and device mark that failed or recovered.
// Safe to call from any thread (the dialog takes its lines from any thread).
#pragma once

#include <string>

#include <qvelsocketctrl/ServerInfoDlg.h>
#include "server/device_marks.h"

// The line of that kind: its display text with the link's name, address text and socket, and
// the link as its subject.
void AddLinkLine(CServerInfoDlg& dialog, LinkInfoKind kind, const tagSocketLinkInfo& link);
// The line of a device mark that failed, or was written or given up after failing.
void AddMarkLine(CServerInfoDlg& dialog, const tagSocketLinkInfo& link, int flag,
                 DeviceMarks::Outcome outcome, int attempts, const std::string& reason);
