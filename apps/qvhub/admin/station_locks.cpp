// The locks of a home's running stations.
#include "apps/qvhub/admin/station_locks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kLockSuffix = ".sock.lock";

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The process id a station wrote into its lock ("" when none).
std::string HolderOf(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid(text, got > 0 ? static_cast<std::size_t>(got) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
    pid.pop_back();
  return pid;
}

}  // namespace

StationLocks::~StationLocks() {
  for (const int fd : held_)
    ::close(fd);
}

bool StationLocks::TakeAll(const std::string& home, std::string* error) {
  const std::string run = home + "/run";
  DIR* folder = ::opendir(run.c_str());
  if (folder == nullptr) {
    if (errno == ENOENT) return true;  // no station has run here
    *error = fmt::format("cannot look for running stations in {}: {}", run, std::strerror(errno));
    return false;
  }
  bool ok = true;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (!EndsWith(name, kLockSuffix)) continue;
    const std::string path = run + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      *error = fmt::format("cannot look at {}: {}", path, std::strerror(errno));
      ok = false;
      break;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const std::string holder = HolderOf(fd);
      ::close(fd);
      *error =
          fmt::format("a station{} runs with this home (its control socket is {}): stop it first",
                      holder.empty() ? "" : " (process " + holder + ")",
                      path.substr(0, path.size() - std::strlen(".lock")));
      ok = false;
      break;
    }
    held_.push_back(fd);
  }
  ::closedir(folder);
  return ok;
}
