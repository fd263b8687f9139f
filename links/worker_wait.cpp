#include "links/worker_wait.h"

namespace {
// A wait that could not be made (no stop event) must not turn the worker into a spin.
constexpr DWORD kFailedWaitMs = 100;
}  // namespace

bool WaitForWorkerPass(HANDLE stopEvent, const MessageQueue& queue, DWORD pollMs, DWORD boundMs) {
  if (pollMs > 0) return qv::WaitForSingleObject(stopEvent, pollMs) == WAIT_OBJECT_0;
  const HANDLE objects[] = {stopEvent, queue.NotEmptyEvent()};
  const DWORD woken = qv::WaitForMultipleObjects(2, objects, FALSE, boundMs);
  if (woken == WAIT_FAILED) qv::Sleep(kFailedWaitMs);
  return woken == WAIT_OBJECT_0;
}
