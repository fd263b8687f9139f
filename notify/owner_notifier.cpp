#include "notify/owner_notifier.h"

#include <qvelsocketctrl/platform/window.h>

HWND OwnerNotifier::Live() const {
  const HWND owner = owner_.load();
  return qv::IsWindow(owner) ? owner : 0;
}

bool OwnerNotifier::SendRecordCopy(UINT msg, const tagQVELCTaskCmdInfo& record) const {
  const HWND owner = Live();
  if (owner == 0) return false;
  tagQVELCTaskCmdInfo copy = record;
  qv::SendMessage(owner, msg, reinterpret_cast<WPARAM>(&copy), 0);
  return true;
}

bool OwnerNotifier::Send(UINT msg, WPARAM wParam, LPARAM lParam) const {
  const HWND owner = Live();
  if (owner == 0) return false;
  qv::SendMessage(owner, msg, wParam, lParam);
  return true;
}

bool OwnerNotifier::Post(UINT msg) const {
  const HWND owner = Live();
  if (owner == 0) return false;
  return qv::PostMessage(owner, msg, 0, 0) != 0;
}
