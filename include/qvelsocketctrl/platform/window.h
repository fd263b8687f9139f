// Windows and window messages: a window is an object with a handle, owned by the thread that
// created it; messages to it are handled on that thread, sent (synchronous) or posted.
// CWnd: owned by the thread that created the window; SendMessage, PostMessage and IsWindow are
// safe to call from any thread.
#pragma once

#include <qvelsocketctrl/platform/export.h>

#include <qvelsocketctrl/platform/types.h>

constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;

// Base class of every window. A derived class handles its messages in WindowProc.
class QVEL_EXPORT CWnd {
 public:
  CWnd();
  virtual ~CWnd();  // destroys the window if it still exists (on the owner thread)
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  // Creates the window on the calling thread and sends it WM_CREATE (lParam 0). A WindowProc
  // that answers WM_CREATE with -1 refuses the window: it is destroyed again and FALSE returned.
  BOOL CreateEx(CWnd* parent = nullptr);
  // Sends WM_DESTROY, then forgets the window: later messages to it are dropped and senders
  // still waiting for it are released with 0. Only on the owner thread.
  BOOL DestroyWindow();

  HWND GetSafeHwnd() const { return hwnd_; }
  CWnd* GetParent() const { return parent_; }
  // True when called on the thread that created the window (or any thread before creation).
  bool IsOwnerThread() const;

  LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);
  BOOL PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0);

  // The window procedure: called on the owner thread for every message.
  virtual LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);

 protected:
  LRESULT Default(UINT msg, WPARAM wParam, LPARAM lParam);  // the default processing: 0

 private:
  HWND hwnd_ = 0;
  CWnd* parent_ = nullptr;
  unsigned long owner_thread_ = 0;
};

namespace qv {

// Delivers msg to the window. On the owner thread a direct call; from another thread it waits
// until the owner has handled it (a few microseconds spinning, then asleep), and meanwhile
// handles messages sent to the caller's own windows. Returns the window procedure's result, or 0
// when the window does not exist or is destroyed before handling it.
QVEL_EXPORT LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Queues msg for the window's thread and returns. FALSE when the window does not exist.
QVEL_EXPORT BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// TRUE only for a live window.
QVEL_EXPORT BOOL IsWindow(HWND hwnd);

// The calling thread's message loop.
// Handles messages until PostQuitMessage; returns its exit code.
QVEL_EXPORT int RunMessageLoop();
// Makes RunMessageLoop of the calling thread return with exitCode.
QVEL_EXPORT void PostQuitMessage(int exitCode);
// Handles the calling thread's messages for up to milliseconds (sent ones first); returns early
// when a quit was posted. Returns false once a quit has been posted.
QVEL_EXPORT bool PumpMessages(int milliseconds);
// Handles every message waiting now without blocking; returns how many were handled. A thread
// that answers a sender spinning for its answer waits a few microseconds for that sender's next
// message before it returns (in every loop: a worker handing over records one by one then keeps
// both threads awake instead of a sleep and a wake-up per record).
QVEL_EXPORT int PumpPendingMessages();
// A file descriptor that is readable while the calling thread has messages waiting, so that a
// foreign event loop can drive this one (call PumpPendingMessages when it is readable).
QVEL_EXPORT int MessageQueueFd();
// Handles only the sent messages waiting for the calling thread's windows; returns the count.
QVEL_EXPORT int HandleSentMessages();

}  // namespace qv
