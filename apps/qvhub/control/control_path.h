// Where a station's control socket lives: $QVEL_HOME/run/server.sock for the server station,
// $QVEL_HOME/run/client-N.sock for the client station of parameter set N.
// Safe to call from any thread once the home is set.
#pragma once

#include <string>

std::string ServerControlPath();
std::string ClientControlPath(int set);
