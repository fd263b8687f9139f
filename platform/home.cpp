#include <qvelsocketctrl/platform/home.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>

namespace {

Mutex home_mutex;
std::string home_override GUARDED_BY(home_mutex);

std::string WithoutTrailingSlashes(std::string dir) {
  // The size test spares the root: "/srv/q//" becomes "/srv/q", but "//" becomes "/".
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir;
}

}  // namespace

std::string qv::QvelHome() {
  {
    MutexLock lock(home_mutex);
    if (!home_override.empty()) return home_override;
  }
  const char* env = std::getenv("QVEL_HOME");
  // An empty variable counts as unset.
  if (env != nullptr && env[0] != '\0') return WithoutTrailingSlashes(env);
  return kDefaultQvelHome;
}

void qv::SetQvelHomeOverride(std::string dir) {
  MutexLock lock(home_mutex);
  home_override = dir.empty() ? std::string() : WithoutTrailingSlashes(std::move(dir));
}

bool qv::EnsureQvelHome(std::string* error) {
  const std::string home = qv::QvelHome();
  std::error_code ec;
  if (std::filesystem::is_directory(home, ec)) return true;
  if (std::filesystem::exists(home, ec)) {
    if (error != nullptr) *error = "cannot use " + home + ": it is not a folder";
    return false;
  }
  std::filesystem::create_directories(home, ec);
  // An error counts only if there is still no folder, since another process may have created it
  // meanwhile.
  if (ec && !std::filesystem::is_directory(home)) {
    if (error != nullptr) *error = "cannot create " + home + ": " + ec.message();
    return false;
  }
  return true;
}

std::string qv::RegistryFilePath() {
  return qv::QvelHome() + "/registry.db";
}
std::string qv::DefaultDatabasePath() {
  return qv::QvelHome() + "/devices.db";
}
std::string qv::DefaultLogDirectory() {
  return qv::QvelHome() + "/logs/";
}
