// A private QVEL_HOME for one fuzz process: a fresh folder under the temporary folder (on
// tmpfs when /dev/shm is there, for speed), set as the process's home and removed at exit.
// Call it first on the fuzzing thread, before any other thread starts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/fuzz_check.h"
#include "platform/home.h"

inline const std::string& FuzzHome() {
  // Kept on the heap: the exit handler that removes the folder runs after static destructors.
  static const std::string* const home = [] {
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    pattern += "/qv-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    setenv("QVEL_HOME", pattern.c_str(), 1);
    SetQvelHomeOverride(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*home, ignored);
    });
    return new std::string(pattern);
  }();
  return *home;
}
