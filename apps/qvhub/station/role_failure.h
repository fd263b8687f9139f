// Why a role could not start, in the system's words: the hub reports only a link status of 0
// (and a message box with a failure code), so the step that failed is tried once more here and
// the reason the system gives for it is kept.
// Only on the main thread.
#pragma once

#include <string>

#include "apps/qvhub/common/stored_settings.h"

// "cannot listen on 127.0.0.5:5000: Address already in use" (or its TLS port's address). Each
// port the settings listen on is bound (and listened on) once more and closed at once.
std::string ServerFailureReason(const std::string& localIp, const StoredServerPorts& ports);

// "cannot link to the main server 127.0.0.5:5000 (Connection refused) nor to the backup server
// 127.0.0.6:5000 (Connection refused)", with the TLS port when the set links over TLS. Each
// connect is tried once more from the client address, bounded by a few seconds; one that succeeds
// now is closed at once without a word sent.
std::string ClientFailureReason(int set);
