// The wait of a role's worker before each pass over its queue, as the pacing asks: the
// described poll of the stop event, or a sleep until there is work.
// Called on the worker's thread.
#pragma once

#include "links/message_queue.h"
#include "platform/sync.h"

// With pollMs above 0 the stop event is waited for that long, whatever the queue holds (the
// described poll: a message waits for it too). With 0 the worker sleeps until the queue holds a
// message or the stop event is set, so that it never spins and sees a stop at once, or at most
// boundMs (for work of its own that falls due). True when the stop event is set.
bool WaitForWorkerPass(HANDLE stopEvent, const MessageQueue& queue, DWORD pollMs,
                       DWORD boundMs = INFINITE);
