// The status event a server station prints once its role is up, as the tests compare it whole:
// link status 3 and the admission it runs by (open and allow unless the test stored others).
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qvtest {

inline nlohmann::json ServerStatusEvent(const std::string& mode = "open",
                                        const std::string& identityInUse = "allow") {
  nlohmann::json admission{{"mode", mode}, {"identityInUse", identityInUse}};
  if (mode == "open") {
    admission["warning"] =
        "admission is open: any host that reaches this station's port may register as any "
        "station (qvhub config admission --mode known or bound restricts it)";
  }
  return {{"event", "status"}, {"linkStatus", 3}, {"admission", admission}};
}

}  // namespace qvtest
