/*
 * Forks a child with its output and error on two pipes, drains the pipes one after the other and
 * reaps the child last. Each read ends only when no process holds that pipe's write end. The
 * environment and the user change in the child alone.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  close(fd);
  return text;
}

}  // namespace

qvtest::ProgramOutcome qvtest::RunToEnd(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const ChildSetup& setup) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    if (setup.home && setup.home->empty()) {
      unsetenv("QVEL_HOME");
    } else if (setup.home) {
      setenv("QVEL_HOME", setup.home->c_str(), 1);
    }
    // The gid changes first, since a process that has given up root could no longer set it. 126
    // marks a failed switch, 127 a failed exec.
    if (setup.asNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a write end, ReadAll would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramOutcome outcome;
  outcome.out = ReadAll(out_pipe[0]);
  outcome.err = ReadAll(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}
