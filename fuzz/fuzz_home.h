// A private QVEL_HOME for one fuzz process: a fresh folder under $QV_FUZZ_TMPDIR (fuzz/run.sh
// sets it), else on tmpfs when /dev/shm is there, else in /tmp; set as the process's home and
// removed at a normal exit (fuzz/run.sh clears what a crashed run left).
// Call it first on the fuzzing thread, before any other thread starts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <qvelsocketctrl/platform/home.h>
#include "fuzz/fuzz_check.h"

inline const std::string& FuzzHome() {
  // Kept on the heap: the exit handler that removes the folder runs after static destructors.
  static const std::string* const home = [] {
    const char* base = std::getenv("QV_FUZZ_TMPDIR");
    std::string pattern = base != nullptr && *base != '\0'            ? base
                          : std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                      : "/tmp";
    pattern += "/qv-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    setenv("QVEL_HOME", pattern.c_str(), 1);
    qv::SetQvelHomeOverride(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*home, ignored);
    });
    return new std::string(pattern);
  }();
  return *home;
}
