// The console's settings in the registry store: the key Http below the hub's settings key,
// written by `qvhub config http` and read by a station when it starts.
//   tokenfile       REG_SZ     the token file's path ("" or missing: actions are off)
//   viewsneedtoken  REG_DWORD  1 (default): on an address other than loopback, the views need
//                              the token too; 0: they are open to whoever reaches the address
//   listen          REG_SZ     ADDR:PORT where a station serves its console without --http
//   tls             REG_DWORD  1: the console (and /metrics on its listener) is served over TLS
//                              with the station's certificate and key (the key Tls); 0 (default)
// Only on the main thread.
#pragma once

#include <string>

#include <qvelsocketctrl/platform/registry.h>

inline constexpr const char* kHttpKeyName = "Http";

struct ConsoleSettings {
  std::string tokenFile;
  bool viewsNeedToken = true;
  std::string listen;
  bool tls = false;
};

// The stored settings (defaults for what is missing). ERROR_SUCCESS, or why the store could
// not be read.
LSTATUS ReadConsoleSettings(ConsoleSettings* settings);
// Stores them all.
LSTATUS WriteConsoleSettings(const ConsoleSettings& settings);
