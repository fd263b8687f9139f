// A fresh station home for one benchmark run: a temporary QVEL_HOME (registry store, SQLite
// device database, trace folder) made the process's home, removed with the object.
// Used by one thread.
#pragma once

#include <string>

namespace qv_bench {

class BenchHome {
 public:
  // `family` names the temporary folder (qv-FAMILY-XXXXXX).
  explicit BenchHome(const std::string& family);
  ~BenchHome();
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qv_bench
