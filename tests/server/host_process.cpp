// The qvhub program as a child process.
#include "tests/server/host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <thread>

namespace servertest {

namespace {

// Reads until `read` returns zero or an error, so on a non-blocking descriptor it takes what is
// ready and returns; on a blocking one it would wait for the end of the stream.
void DrainInto(int fd, std::string* text) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    text->append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool HostProcess::Start(const std::vector<std::string>& args) {
  return StartProgram(QVHUB_PATH, args);
}

bool HostProcess::StartProgram(const std::string& program, const std::vector<std::string>& args) {
  // Close-on-exec keeps the pipes' original descriptors out of the new program; the `dup2` copies
  // lack the flag and survive. Otherwise the child would hold the write end of its own input and
  // never see it end after `CloseInput`.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return false;
  }
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into the strings of `argv_text`, which must not change or go away before
  // `execv`.
  std::vector<char*> argv;
  for (std::string& a : argv_text)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execv(program.c_str(), argv.data());
    // Reached only if `execv` failed; `Wait` then reports 127. `_exit` skips the exit handlers and
    // stdio buffers copied from the test process.
    _exit(127);
  }
  // The parent must drop the child's ends, or reading `output_` would never reach its end once the
  // child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  input_ = in[1];
  output_ = out[0];
  errors_ = err[0];
  // `Wait` and `Errors` drain this pipe while the child may still run, so an empty pipe must not
  // block them.
  fcntl(errors_, F_SETFL, O_NONBLOCK);
  return true;
}

HostProcess::~HostProcess() {
  if (pid_ > 0) Wait(std::chrono::seconds(10));
  for (int fd : {input_, output_, errors_}) {
    if (fd >= 0) close(fd);
  }
}

bool HostProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  return input_ >= 0 &&
         ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

void HostProcess::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

// Text after the first newline stays in `pendingOutput_` for the next call: a read of "a\nb"
// returns "a" and keeps "b" until its newline comes. An unfinished last line is not returned at
// the end of the output.
std::optional<std::string> HostProcess::NextLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t end = pendingOutput_.find('\n');
    if (end != std::string::npos) {
      std::string line = pendingOutput_.substr(0, end);
      pendingOutput_.erase(0, end + 1);
      return line;
    }
    // Rounded up, and never below zero: a time-out that has run out (or was under a
    // millisecond) still takes what is ready now.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{output_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1) {
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pendingOutput_.append(buffer, static_cast<std::size_t>(n));
  }
}

// Lines that do not match are consumed and kept in `skipped_`, so a later call cannot find them:
// ask for events in the order they are printed. One deadline covers all lines read.
std::optional<nlohmann::json> HostProcess::NextEvent(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<std::string> line = NextLine(left);
    if (!line) return std::nullopt;
    // With exceptions off, text that is not JSON gives a discarded value and is skipped below.
    nlohmann::json event = nlohmann::json::parse(*line, nullptr, false);
    if (event.is_object() && event.contains("event")) {
      static const std::regex kRfc3339(
          R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2})");
      const auto ts = event.find("ts");
      EXPECT_TRUE(ts != event.end() && ts->is_string() &&
                  std::regex_match(ts->get<std::string>(), kRfc3339))
          << "an event without its time: " << *line;
      // The time is checked, then removed, so that `match` and the caller see only the repeatable
      // fields.
      event.erase("ts");
    }
    if (!event.is_discarded() && match(event)) return event;
    skipped_.push_back(*line);
  }
}

std::optional<nlohmann::json> HostProcess::NextEvent(const std::string& event,
                                                     std::chrono::milliseconds timeout) {
  return NextEvent(
      [&](const nlohmann::json& e) { return e.is_object() && e.value("event", "") == event; },
      timeout);
}

std::optional<int> HostProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Drained on every round, since a child blocked on a full error pipe would never exit.
    DrainInto(errors_, &errorText_);
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  // Takes what the child wrote between the last drain and its exit.
  DrainInto(errors_, &errorText_);
  // Death by a signal is reported as 128 plus its number, such as 137 for signal 9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string HostProcess::Errors() {
  DrainInto(errors_, &errorText_);
  return errorText_;
}

std::pair<int, std::string> RunHost(const std::vector<std::string>& args) {
  HostProcess process;
  if (!process.Start(args)) return {-1, "cannot start"};
  process.CloseInput();
  const std::optional<int> status = process.Wait(std::chrono::seconds(20));
  // A status of -1 means the program did not start or was killed after 20 seconds.
  return {status.value_or(-1), process.Errors()};
}

}  // namespace servertest
