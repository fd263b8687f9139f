// qvhub config http: the console's settings (console_settings.h) shown and set: the token
// file that turns its actions on (or a token made for it), whether the views need the token
// on an address other than loopback, and where a station serves its console without --http.
// Only on the main thread.
#pragma once

#include "apps/qvhub/common/command.h"

void AddHttpConfigCommand(CLI::App& config, CommandAction* selected);
