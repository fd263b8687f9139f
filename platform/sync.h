// Kernel objects: manual- and auto-reset events and threads, behind Win32-style HANDLEs.
// Every function is safe to call from any thread.
#pragma once

#include <qvelsocketctrl/platform/types.h>

constexpr DWORD INFINITE = 0xffffffff;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xffffffff;
constexpr DWORD CREATE_SUSPENDED = 0x4;
constexpr DWORD STILL_ACTIVE = 259;  // GetExitCodeThread of a thread that runs

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);

namespace qv {

// An event, not signalled unless initialState. A manual-reset event stays signalled until
// ResetEvent; an auto-reset one releases one waiter and resets itself.
HANDLE CreateEvent(BOOL manualReset, BOOL initialState);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// A thread running start(parameter); with CREATE_SUSPENDED it starts only at ResumeThread.
// The handle is signalled once the thread has ended.
HANDLE CreateThread(LPTHREAD_START_ROUTINE start, void* parameter, DWORD flags);
DWORD ResumeThread(HANDLE thread);  // the previous suspend count, or 0xffffffff on failure
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);  // STILL_ACTIVE while it runs

// Waits until the object is signalled or the time-out passes.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
// Waits until one of the count objects is signalled (WAIT_OBJECT_0 + the lowest such index; an
// auto-reset event among them gives its signal only when it is the one returned) or the
// time-out passes. Waiting for all of them (waitAll) is not offered: WAIT_FAILED.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds);
// The same, but messages sent to the calling thread's windows are handled while it waits
// (so a thread that is inside a SendMessage to this one is not kept waiting).
DWORD WaitHandlingSentMessages(HANDLE object, DWORD milliseconds);

// Releases the handle. A running thread goes on; its handle just cannot be used any more.
BOOL CloseHandle(HANDLE object);
// A second handle to the same object, closed on its own (Win32's DuplicateHandle within the
// process): it stays usable after the first is closed. nullptr for nullptr.
HANDLE DuplicateHandle(HANDLE object);

void Sleep(DWORD milliseconds);
unsigned long GetCurrentThreadId();

}  // namespace qv
