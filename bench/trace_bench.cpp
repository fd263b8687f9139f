// The trace line append (platform/file.h AppendToFile: open with O_APPEND, one write, close)
// with a UTF-16LE line as the hub writes for a received message, against a bare open, write and
// close of the same bytes. Each side appends to a file of its own in a fresh folder under the
// temporary directory, removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <qvelsocketctrl/identity_text.h>
#include <qvelsocketctrl/platform/guid.h>
#include <qvelsocketctrl/platform/text.h>
#include "bench/support/ratio_report.h"
#include "platform/file.h"

namespace {

// The folder of both files, made on first use and removed when the program ends.
class TraceFolder {
 public:
  TraceFolder() {
    std::error_code error;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) return;
    std::string pattern = (temporary / "qv-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TraceFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // An empty file of that name in the folder; empty when the folder could not be made.
  std::string EmptyFile(const char* name) const {
    if (path_.empty()) return {};
    const std::string file = path_ + "/" + name;
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return file;
  }

 private:
  std::string path_;
};

const TraceFolder& Folder() {
  static const TraceFolder folder;
  return folder;
}

// A line like the server's receive trace, in the trace files' UTF-16LE.
const std::string& TraceLine() {
  static const std::string line = qv::Utf16LeBytes(
      fmt::format("{}  Accept client is {},Task is {},cmd is {}\r\n", qv::LocalTimeStamp(),
                  GuidToString(qv::NewGuid()), GuidToString(qv::NewGuid()), 40));
  return line;
}

void BM_AppendToFile(benchmark::State& state) {
  const std::string path = Folder().EmptyFile("append.log");
  const std::string& line = TraceLine();
  if (path.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  for (auto _ : state) {
    const bool written = qv::AppendToFile(path, line.data(), line.size()).written;
    benchmark::DoNotOptimize(written);
    if (!written) state.SkipWithError("the append failed");
  }
}
BENCHMARK(BM_AppendToFile);

void BM_OpenWriteClose(benchmark::State& state) {
  const std::string path = Folder().EmptyFile("bare.log");
  const std::string& line = TraceLine();
  if (path.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const ssize_t written = fd < 0 ? -1 : ::write(fd, line.data(), line.size());
    if (fd >= 0) ::close(fd);
    benchmark::DoNotOptimize(written);
    if (written != static_cast<ssize_t>(line.size())) state.SkipWithError("the write failed");
  }
}
BENCHMARK(BM_OpenWriteClose);

QV_BENCHMARK_RATIO("trace line append", BM_AppendToFile, BM_OpenWriteClose);

}  // namespace
