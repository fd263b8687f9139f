// Socket options: keep-alive probes and the user time-out of a connected TCP socket.
// Safe to call from any thread.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/socket.h"
#include "platform/socket_table_internal.h"

namespace net {
namespace {

// The kernel's limits for the probe settings.
constexpr int kMaxProbeSeconds = 32767;
// "platform/socket_options.cpp" limits the probe count to what the kernel accepts for TCP_KEEPCNT;
// SetKeepAlive refuses 0 or 128 with WSAEINVAL while probing is asked for.
constexpr int kMaxProbes = 127;

// The user time-out is checked before the early return for idleSeconds 0, so idle 0 with
// userTimeoutMs -1 is still refused.
bool InRange(const KeepAlive& keepAlive) {
  if (keepAlive.idleSeconds < 0 || keepAlive.idleSeconds > kMaxProbeSeconds) return false;
  if (keepAlive.userTimeoutMs < 0) return false;
  if (keepAlive.idleSeconds == 0) return true;  // interval and probes are then unused
  return keepAlive.intervalSeconds >= 1 && keepAlive.intervalSeconds <= kMaxProbeSeconds &&
         keepAlive.probes >= 1 && keepAlive.probes <= kMaxProbes;
}

bool SetInt(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool GetInt(int fd, int level, int name, int* value) {
  socklen_t size = sizeof *value;
  return ::getsockopt(fd, level, name, value, &size) == 0;
}

}  // namespace

// The options are set one at a time and the first refusal ends the chain, so options set before it
// keep their new values when this returns SOCKET_ERROR.
int SetKeepAlive(SOCKET s, const KeepAlive& keepAlive) {
  if (!InRange(keepAlive)) return net_internal::Fail(WSAEINVAL);
  auto use = net_internal::SocketUse::Acquire(s);
  // Acquire has already set the last error, so there is no Fail here.
  if (!use) return SOCKET_ERROR;
  const int fd = use->fd();
  const bool probing = keepAlive.idleSeconds > 0;
  bool done = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, probing ? 1 : 0);
  // The kernel refuses a TCP_KEEPIDLE of 0, so with probing off the three probe settings are left
  // as they are.
  if (done && probing) {
    done = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepAlive.idleSeconds) &&
           SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepAlive.intervalSeconds) &&
           SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, keepAlive.probes);
  }
  // Set with probing on or off; 0 gives the time-out back to the system's default.
  if (done) done = SetInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, keepAlive.userTimeoutMs);
  if (!done) return net_internal::Fail(net_internal::ErrorFromErrno(errno));
  return 0;
}

int GetKeepAlive(SOCKET s, KeepAlive* keepAlive) {
  if (keepAlive == nullptr) return net_internal::Fail(WSAEFAULT);
  auto use = net_internal::SocketUse::Acquire(s);
  if (!use) return SOCKET_ERROR;
  const int fd = use->fd();
  // Filled first and copied out at the end, so a failed read leaves the caller's struct untouched.
  KeepAlive read;
  int probing = 0;
  bool done = GetInt(fd, SOL_SOCKET, SO_KEEPALIVE, &probing) &&
              GetInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &read.userTimeoutMs);
  // The kernel reports an idle time even while SO_KEEPALIVE is off; reading it then would make the
  // socket look as if it were probing.
  if (done && probing != 0) {
    done = GetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &read.idleSeconds) &&
           GetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &read.intervalSeconds) &&
           GetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, &read.probes);
  }
  if (!done) return net_internal::Fail(net_internal::ErrorFromErrno(errno));
  *keepAlive = read;
  return 0;
}

}  // namespace net
