#include "platform/file.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

bool AppendToFile(const std::string& path, const void* data, std::size_t size) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // One write call: with O_APPEND the kernel places the whole line at the end of the file, so
  // lines of concurrent writers never interleave. A retry after a short write could not keep
  // that promise, so a short write is reported instead.
  ssize_t written;
  do {
    written = ::write(fd, data, size);
  } while (written < 0 && errno == EINTR);
  ::close(fd);
  return written >= 0 && static_cast<std::size_t>(written) == size;
}

std::string LocalTimeStamp() {
  const time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr) return {};
  char text[32];
  const std::size_t length = ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, length);
}
