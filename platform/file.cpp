#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace {

constexpr const char* kSymbolicLink = "a symbolic link";
constexpr const char* kNotRegular = "not a regular file";

AppendResult Refused(std::string reason) {
  return AppendResult{false, std::move(reason)};
}

std::string SystemReason(int error) {
  return std::generic_category().message(error);
}

// Why open(2) refused the path with error: what is in the file's place when that is the cause.
AppendResult OpenRefused(const std::string& path, int error) {
  struct stat info {};
  const bool found = ::lstat(path.c_str(), &info) == 0;
  // O_NOFOLLOW gives ELOOP for a link in the file's place (also a dangling one); a FIFO without
  // a reader (O_NONBLOCK) or a socket gives ENXIO; a folder gives EISDIR.
  if (error == ELOOP && found && S_ISLNK(info.st_mode)) return Refused(kSymbolicLink);
  if ((error == ENXIO || error == EISDIR) && found && !S_ISREG(info.st_mode)) {
    return Refused(kNotRegular);
  }
  return Refused(SystemReason(error));
}

}  // namespace

AppendResult qv::AppendToFile(const std::string& path, const void* data, std::size_t size) {
  int fd;
  do {
    fd = ::open(path.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OpenRefused(path, errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return Refused(SystemReason(error));
  }
  if (!S_ISREG(info.st_mode)) {  // a FIFO that has a reader, a device
    ::close(fd);
    return Refused(kNotRegular);
  }
  // One write call: with O_APPEND the kernel places the whole line at the end of the file, so
  // lines of concurrent writers never interleave. A retry after a short write could not keep
  // that promise, so a short write is reported instead.
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  if (written < 0) return Refused(SystemReason(error));
  if (static_cast<std::size_t>(written) != size) {
    return Refused("a short write (" + std::to_string(written) + " of " + std::to_string(size) +
                   " bytes)");
  }
  return AppendResult{true, {}};
}

std::string qv::LocalTimeStamp() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr) return {};
  char text[32];
  const std::size_t length = ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, length);
}
