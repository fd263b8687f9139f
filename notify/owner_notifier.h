// The owner window that receives the hub's notifications. Its handle is taken once, when the
// hub window is created: the workers notify through it, so an owner object deleted before the
// hub is never touched (a dead handle only makes IsWindow false).
// Safe to call from any thread.
#pragma once

#include <atomic>

#include <qvelsocketctrl/platform/types.h>
#include <qvelsocketctrl/records.h>

class OwnerNotifier {
 public:
  void SetOwner(HWND owner) { owner_.store(owner); }
  // The owner's window while it is a live window, else 0.
  HWND Live() const;
  // Sends msg with a pointer to the hub's own copy of the record in wParam, valid while the owner
  // handles it. False (nothing sent) when the owner is not a live window.
  bool SendRecordCopy(UINT msg, const tagQVELCTaskCmdInfo& record) const;
  // Sends msg with the two parameters; false when the owner is not a live window.
  bool Send(UINT msg, WPARAM wParam, LPARAM lParam) const;
  // Posts msg (0, 0); false when the owner is not a live window.
  bool Post(UINT msg) const;

 private:
  std::atomic<HWND> owner_{0};
};
