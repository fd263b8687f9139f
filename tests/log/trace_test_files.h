// Trace files written by a test: a temporary folder, and lines appended as the hub appends them
// (UTF-16LE, one write each). Belongs to the test's thread.
#pragma once

#include <string>
#include <string_view>

namespace logtest {

// A fresh folder under /tmp, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The UTF-8 text as the trace files hold it.
std::string Utf16(std::string_view utf8);
// Appends the bytes with one write, creating the file when missing.
void Append(const std::string& path, std::string_view bytes);
// Appends each line (UTF-8, without its end) with "\r\n", as the hub writes it.
void AppendLines(const std::string& path, std::initializer_list<std::string_view> lines);

}  // namespace logtest
