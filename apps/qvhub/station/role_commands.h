// The sub-commands that run a station host in one role (qvhub server; qvhub client).
// Only on the main thread.
#pragma once

#include "apps/qvhub/common/command.h"

// qvhub server [--json]: a server-role host, InitLocalSocket(1, 0), then the command loop.
void AddServerCommand(CLI::App& app, CommandAction* selected);
// qvhub client [--set N] [--json]: a client-role host, InitLocalSocket(0, N), then the command
// loop.
void AddClientCommand(CLI::App& app, CommandAction* selected);
