// The station host's signal pipe.
#include "apps/qvhub/common/station_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int kHandled[] = {SIGTERM, SIGINT, SIGHUP};
int signal_pipe[2] = {-1, -1};

void OnSignal(int number) {
  const int saved = errno;  // the interrupted code may be about to read it
  const auto byte = static_cast<unsigned char>(number);
  [[maybe_unused]] const ssize_t written = ::write(signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

StationSignals::StationSignals() {
  pthread_sigmask(SIG_SETMASK, nullptr, &previousMask_);
  waitMask_ = previousMask_;
  // Without the pipe the signals keep their default action: they end the program at once.
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    signal_pipe[0] = signal_pipe[1] = -1;
    return;
  }
  sigset_t handled;
  sigemptyset(&handled);
  for (const int number : kHandled) {
    sigaddset(&handled, number);
    sigdelset(&waitMask_, number);
  }
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i)
    sigaction(kHandled[i], &action, &previous_[i]);
}

StationSignals::~StationSignals() {
  if (signal_pipe[0] < 0) return;
  // A signal that came during the stop has been answered by it: ignoring discards it.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int number : kHandled)
    sigaction(number, &ignore, nullptr);
  pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
  for (int i = 0; i < 3; ++i)
    sigaction(kHandled[i], &previous_[i], nullptr);
  for (int& fd : signal_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

int StationSignals::fd() const {
  return signal_pipe[0];
}

std::vector<int> StationSignals::Take() {
  std::vector<int> taken;
  if (signal_pipe[0] < 0) return taken;
  unsigned char bytes[64];
  ssize_t got;
  while ((got = ::read(signal_pipe[0], bytes, sizeof bytes)) > 0) {
    for (ssize_t i = 0; i < got; ++i)
      taken.push_back(bytes[i]);
  }
  return taken;
}

int StopSignalFd() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return ::signalfd(-1, &signals, SFD_CLOEXEC);
}
