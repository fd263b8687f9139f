// qvhub gui in a build without Qt: it says so and names the headless command.
#include <string>

#include "apps/qvhub/gui/gui_station.h"

int RunGuiStation(const GuiStationOptions& options) {
  return Report(kExitFailure,
                std::string("this qvhub was built without Qt (QV_WITH_QT=OFF): run ") +
                    (options.role == 1 ? "qvhub server" : "qvhub client") +
                    " for the same station without a window");
}
