// What a client station's host tells its operator when a link is down: which link, and what
// brings it back (the station's retries, as the settings store them now, or a server's order).
// Only on the main thread.
#pragma once

#include <string>

#include <qvelsocketctrl/QVELSocketCtrlWnd.h>

// "" when both links are up.
std::string ClientLinkHint(QVELC_SOCKET_LINKSTATUS status);
