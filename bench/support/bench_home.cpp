#include "bench/support/bench_home.h"

#include <stdlib.h>

#include <filesystem>

#include <qvelsocketctrl/platform/home.h>

namespace qv_bench {

namespace fs = std::filesystem;

BenchHome::BenchHome(const std::string& family) {
  std::string pattern = (fs::temp_directory_path() / ("qv-" + family + "-XXXXXX")).string();
  // mkdtemp rewrites the X's in pattern itself.
  if (::mkdtemp(pattern.data()) == nullptr) return;
  path_ = pattern;
  qv::SetQvelHomeOverride(path_);
  fs::create_directories(path_ + "/logs");
}

BenchHome::~BenchHome() {
  if (path_.empty()) return;
  // With an error_code, a failed removal doesn't throw out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

}  // namespace qv_bench
