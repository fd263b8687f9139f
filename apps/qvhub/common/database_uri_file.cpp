// Reading the home's database URI file, refused unless it is the owner's alone.
#include "apps/qvhub/common/database_uri_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <qvelsocketctrl/platform/home.h>
#include <qvelsocketctrl/platform/text.h>

namespace {

constexpr off_t kMaxFileBytes = 64 * 1024;

}  // namespace

std::string DatabaseUriFilePath() {
  return qv::QvelHome() + "/database.uri";
}

bool ReadDatabaseUriFile(std::string* uri, std::string* error) {
  uri->clear();
  const std::string path = DatabaseUriFilePath();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *error = fmt::format("cannot read {}: {}", path, std::strerror(errno));
    return false;
  }
  struct stat info {};
  const bool stated = ::fstat(fd, &info) == 0;
  std::string refusal;
  if (!stated) {
    refusal = fmt::format("cannot read {}: {}", path, std::strerror(errno));
  } else if (!S_ISREG(info.st_mode)) {
    refusal = path + " is not a regular file";
  } else if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    refusal = fmt::format("{} belongs to another user (uid {}): it must be yours alone", path,
                          info.st_uid);
  } else if ((info.st_mode & 077) != 0) {
    refusal = fmt::format(
        "{} may be read or written by others (mode {:04o}); it can hold a password: make it "
        "yours alone with: chmod 600 {}",
        path, info.st_mode & 07777, path);
  } else if (info.st_size > kMaxFileBytes) {
    refusal = path + " is longer than 64 KiB: it is not a database URI";
  }
  std::string text;
  if (refusal.empty()) {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 &&
           text.size() <= static_cast<std::size_t>(kMaxFileBytes)) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    if (got < 0) refusal = fmt::format("cannot read {}: {}", path, std::strerror(errno));
  }
  ::close(fd);
  if (!refusal.empty()) {
    *error = refusal;
    return false;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = qv::TrimBoth(std::string_view(text).substr(start, end - start));
    if (!line.empty() && line.front() != '#') {
      *uri = line;
      return true;
    }
    start = end + 1;
  }
  *error = path + " holds no database URI (one line: sqlite:PATH or postgresql://...)";
  return false;
}
