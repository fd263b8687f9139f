// A paced hub operation on a thread of the host's own.
#include "apps/qvhub/station/paced_call.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include <qvelsocketctrl/platform/window.h>

namespace {
// How often a wait for the call's end looks at the messages the call sends to this thread.
constexpr int kLookMs = 20;
}  // namespace

PacedCall::PacedCall() : done_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PacedCall::~PacedCall() {
  if (Running()) Finish();
  if (done_ >= 0) ::close(done_);
}

void PacedCall::Start(Call call) {
  value_.reset();
  // The thread inherits the signals this thread blocks, so no signal interrupts the hub's call.
  thread_ = std::thread([this, call = std::move(call)] {
    value_ = call();
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(done_, &one, sizeof one);
  });
}

std::optional<int> PacedCall::Finish() {
  if (!Running()) return std::nullopt;
  for (;;) {
    qv::HandleSentMessages();
    pollfd ready{done_, POLLIN, 0};
    if (::poll(&ready, 1, kLookMs) == 1) break;
  }
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(done_, &count, sizeof count);
  thread_.join();
  return value_;
}
