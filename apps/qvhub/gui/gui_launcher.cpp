// qvhub gui: hands the station over to qvhub-gui.
#include "apps/qvhub/gui/gui_launcher.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

std::string GuiProgramPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "qvhub-gui";
  return (self.parent_path() / "qvhub-gui").string();
}

int LaunchGuiStation(const GuiStationOptions& options) {
  const std::string program = GuiProgramPath();
  const char* headless = options.role == 1 ? "qvhub server" : "qvhub client";
  if (::access(program.c_str(), X_OK) != 0) {
    return Report(kExitFailure,
                  "the operator window is not installed: qvhub gui runs " + program +
                      ", which the package qvhub-gui installs (sudo apt install qvhub-gui; a "
                      "build without Qt has none); run " +
                      headless + " for the same station without a window");
  }
  std::vector<std::string> words{"qvhub-gui", options.role == 1 ? "server" : "client"};
  if (options.role == 0) words.insert(words.end(), {"--set", std::to_string(options.set)});
  if (options.json) words.emplace_back("--json");
  const std::string& home =
      options.host.home.empty() ? EarlierHostOptions().home : options.host.home;
  if (!home.empty()) words.insert(words.end(), {"--home", home});
  // The database goes by the environment, where QVEL_DB ranks just below --db: a URI given on
  // this command line is not shown again in the next one's.
  const std::string& db = options.host.db.empty() ? EarlierHostOptions().db : options.host.db;
  if (!db.empty()) ::setenv("QVEL_DB", db.c_str(), 1);
  std::vector<char*> argv;
  for (std::string& word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return Report(kExitFailure, "cannot run " + program + ": " + std::strerror(errno));
}

void AddGuiCommands(CLI::App& app, CommandAction* selected) {
  CLI::App* gui = app.add_subcommand(
      "gui",
      "run a station with a small operator window (notifications, link status, the hub's dialogs, "
      "a probe and a test command); needs a display and the qvhub-gui program");
  gui->require_subcommand(1);
  AddGuiRoleCommands(*gui, LaunchGuiStation, selected);
}
