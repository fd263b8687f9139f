#include "tests/log/trace_test_files.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include <qvelsocketctrl/platform/text.h>
#include "platform/file.h"

namespace logtest {

TempDir::TempDir() {
  // mkdtemp fills in the X's in place, so this must be a writable array.
  char pattern[] = "/tmp/qv-log-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal doesn't throw out of the destructor, which would end the
  // process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string Utf16(std::string_view utf8) {
  return qv::Utf16LeBytes(utf8);
}

void Append(const std::string& path, std::string_view bytes) {
  if (!qv::AppendToFile(path, bytes.data(), bytes.size()))
    throw std::runtime_error("cannot append");
}

void AppendLines(const std::string& path, std::initializer_list<std::string_view> lines) {
  for (const std::string_view line : lines)
    Append(path, Utf16(std::string(line) + "\r\n"));
}

}  // namespace logtest
