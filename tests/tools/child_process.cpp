/*
 * Spawns a child with its files and environment already arranged, then follows it through a pid
 * and an optional status. Running() polls without blocking and, once the child has ended, reaps it
 * and stores the status; Signal, Wait and the destructor ask it first, so a pid already reaped is
 * not signalled again. Run puts the steps together for one command and reads the output files
 * after the child has ended.
 */
#include "tests/tools/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace toolstest {

namespace {

int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (Running()) {
    Signal(SIGKILL);
    // The wait is what reaps the killed child, which would otherwise stay a zombie.
    Wait(std::chrono::seconds(10));
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& home,
                         const std::string& output_file, const std::string& error_file,
                         std::string* error) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // The lengths include the '=', so a variable such as HOMEPATH is kept. The inherited entries
    // are dropped because a second HOME= in the list would leave it open which one the child sees.
    if (std::strncmp(*entry, "HOME=", 5) != 0 && std::strncmp(*entry, "XDG_CONFIG_HOME=", 16) != 0)
      environment.emplace_back(*entry);
  }
  environment.push_back("HOME=" + home);
  environment.push_back("XDG_CONFIG_HOME=" + home + "/.config");

  std::vector<char*> argv_pointers, environment_pointers;
  // The spawn call takes pointers to non-const char, so the arguments are copied. The pointers
  // lead into these strings, which must not change until the child is spawned.
  std::vector<std::string> argv_text = argv;
  for (std::string& a : argv_text)
    argv_pointers.push_back(a.data());
  argv_pointers.push_back(nullptr);
  for (std::string& e : environment)
    environment_pointers.push_back(e.data());
  environment_pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  const int result = posix_spawnp(&pid_, argv_pointers[0], &actions, nullptr, argv_pointers.data(),
                                  environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (result != 0) {
    pid_ = -1;
    *error = argv[0] + ": " + std::strerror(result);
    return false;
  }
  // A status left from an earlier child would make Running() report the new one as ended.
  status_.reset();
  return true;
}

bool ChildProcess::Running() {
  if (pid_ < 0 || status_) return false;
  int wait_status = 0;
  if (waitpid(pid_, &wait_status, WNOHANG) == pid_) {
    status_ = StatusOf(wait_status);
    return false;
  }
  return true;
}

void ChildProcess::Signal(int signal_number) {
  if (Running()) kill(pid_, signal_number);
}

// A child that never started gives nullopt at once. With a time-out of 0 the child is still polled
// once before it is killed.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      int wait_status = 0;
      waitpid(pid_, &wait_status, 0);
      // The status is kept although this call returns nullopt, so a later Wait returns it, usually
      // 137 (128 + SIGKILL's 9).
      status_ = StatusOf(wait_status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

RunResult Run(const std::vector<std::string>& argv, const std::string& scratch,
              std::chrono::milliseconds timeout) {
  RunResult result;
  const std::string output_file = scratch + "/run.out", error_file = scratch + "/run.err";
  ChildProcess child;
  if (!child.Start(argv, scratch, output_file, error_file, &result.errors)) return result;
  const std::optional<int> status = child.Wait(timeout);
  result.status = status.value_or(-1);
  result.output = ReadFile(output_file);
  result.errors = ReadFile(error_file) + (status ? "" : "\n(killed after the time-out)");
  return result;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace toolstest
