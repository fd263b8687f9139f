// Why a role could not start, in the system's words: the hub reports only a link status of 0
// (and a message box with a failure code), so the step that failed is tried once more here and
// the reason the system gives for it is kept.
// Only on the main thread.
#pragma once

#include <string>

// "cannot listen on 127.0.0.5:5000: Address already in use". The address is bound (and
// listened on) once more and closed at once.
std::string ServerFailureReason(const std::string& localIp);

// "cannot link to the main server 127.0.0.5:5000 (Connection refused) nor to the backup server
// 127.0.0.6:5000 (Connection refused)". Each connect is tried once more from the client address,
// bounded by a few seconds; one that succeeds now is closed at once without a word sent.
std::string ClientFailureReason(int set);
