// The texts that print a message's identities in trace lines and dialogs: a GUID as its
// 36-character text and an IPv4 address as dotted numbers. Pure functions: any thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <netinet/in.h>

#include <string>

#include <qvelsocketctrl/platform/guid.h>

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case, no braces; the empty text if the
// conversion fails (it cannot for a 16-byte GUID).
QVEL_EXPORT std::string GuidToString(const GUID& guid);

// "%d.%d.%d.%d" of the four bytes of sin_addr in memory (network) order; port and family are
// not shown.
QVEL_EXPORT std::string FormatIPAddress(const sockaddr_in& address);
