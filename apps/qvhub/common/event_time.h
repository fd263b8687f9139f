// The time stamps of qvhub's events: RFC 3339 with milliseconds and the local offset, as the
// process's time zone (TZ) gives it ("2024-05-01T12:00:00.123+02:00"), the form qvhub log uses.
// Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

// The time given in milliseconds since the Unix epoch.
std::string Rfc3339Ms(std::int64_t msSinceEpoch);
// Now.
std::string Rfc3339Now();
// Now, in milliseconds since the Unix epoch.
std::int64_t NowMs();
