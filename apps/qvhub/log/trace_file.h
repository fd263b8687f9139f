// One trace file held open for reading: its descriptor and which file it is (device and inode),
// so that a follower can tell when another file has taken its name.
// Belongs to the thread that uses it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

enum class OpenOutcome {
  kOpened,
  kMissing,  // nothing has the name (or its folder is missing)
  kFailed,   // there is something, but it cannot be read: the error says why
};

class TraceFile {
 public:
  TraceFile() = default;
  ~TraceFile();
  TraceFile(TraceFile&& other) noexcept;
  TraceFile& operator=(TraceFile&& other) noexcept;
  TraceFile(const TraceFile&) = delete;
  TraceFile& operator=(const TraceFile&) = delete;

  // Opens the regular file at path (closing what was open). Never blocks, even on a FIFO put
  // there. *error is "cannot read PATH: REASON" for kFailed.
  OpenOutcome Open(const std::string& path, std::string* error);
  void Close();
  bool is_open() const { return fd_ >= 0; }

  // True when st (of a stat of the name) describes this very file.
  bool IsSameFile(const struct stat& st) const;
  // Its size now; nullopt with *error when the descriptor cannot be asked.
  std::optional<std::uint64_t> Size(std::string* error) const;
  // Up to `size` bytes at `offset` into *out (which is replaced); fewer at the end of the file.
  // False with *error on a read error.
  bool ReadAt(std::uint64_t offset, std::size_t size, std::string* out, std::string* error) const;

  const std::string& path() const { return path_; }

 private:
  std::string Failure(int error) const;

  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::string path_;
};
