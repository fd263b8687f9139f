// Reading a file that must be its user's alone.
#include "apps/qvhub/common/owner_only_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

bool ReadOwnerOnlyFile(const std::string& what, const std::string& path, std::size_t maxBytes,
                       std::string* text, std::string* error, bool* missing) {
  text->clear();
  if (missing != nullptr) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (missing != nullptr) *missing = errno == ENOENT;
    *error = fmt::format("cannot read {} {}: {}", what, path, std::strerror(errno));
    return false;
  }
  struct stat info {};
  std::string refusal;
  if (::fstat(fd, &info) != 0) {
    refusal = fmt::format("cannot read {} {}: {}", what, path, std::strerror(errno));
  } else if (!S_ISREG(info.st_mode)) {
    refusal = fmt::format("{} {} is not a regular file", what, path);
  } else if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    refusal = fmt::format("{} {} belongs to another user (uid {}): it must be yours alone", what,
                          path, info.st_uid);
  } else if ((info.st_mode & 077) != 0) {
    refusal = fmt::format(
        "{} {} may be read or written by others (mode {:04o}): make it yours alone with: "
        "chmod 600 {}",
        what, path, info.st_mode & 07777, path);
  } else if (static_cast<std::size_t>(info.st_size) > maxBytes) {
    refusal = fmt::format("{} {} is longer than {} bytes", what, path, maxBytes);
  } else {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && text->size() <= maxBytes) {
      text->append(buffer, static_cast<std::size_t>(got));
    }
    if (got < 0) {
      refusal = fmt::format("cannot read {} {}: {}", what, path, std::strerror(errno));
    } else if (text->size() > maxBytes) {
      refusal = fmt::format("{} {} is longer than {} bytes", what, path, maxBytes);
    }
  }
  ::close(fd);
  if (refusal.empty()) return true;
  text->clear();
  *error = refusal;
  return false;
}
