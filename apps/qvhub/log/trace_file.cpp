#include "apps/qvhub/log/trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

TraceFile::~TraceFile() {
  Close();
}

TraceFile::TraceFile(TraceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      device_(other.device_),
      inode_(other.inode_),
      path_(std::move(other.path_)) {}

TraceFile& TraceFile::operator=(TraceFile&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
    path_ = std::move(other.path_);
  }
  return *this;
}

std::string TraceFile::Failure(int error) const {
  return "cannot read " + path_ + ": " + std::strerror(error);
}

OpenOutcome TraceFile::Open(const std::string& path, std::string* error) {
  Close();
  path_ = path;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return OpenOutcome::kMissing;
    *error = Failure(errno);
    return OpenOutcome::kFailed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = Failure(errno);
    ::close(fd);
    return OpenOutcome::kFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "cannot read " + path + ": not a regular file";
    ::close(fd);
    return OpenOutcome::kFailed;
  }
  fd_ = fd;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return OpenOutcome::kOpened;
}

void TraceFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TraceFile::IsSameFile(const struct stat& st) const {
  return fd_ >= 0 && st.st_dev == device_ && st.st_ino == inode_;
}

std::optional<std::uint64_t> TraceFile::Size(std::string* error) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    *error = Failure(errno);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(st.st_size);
}

bool TraceFile::ReadAt(std::uint64_t offset, std::size_t size, std::string* out,
                       std::string* error) const {
  out->resize(size);
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got =
        ::pread(fd_, out->data() + have, size - have, static_cast<off_t>(offset + have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = Failure(errno);
      out->clear();
      return false;
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  out->resize(have);
  return true;
}
