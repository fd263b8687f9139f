// The owner window of a station host: prints every notification the hub sends or posts to it.
// Owned by the main thread (the hub window's); the hub's workers send to it from theirs.
#pragma once

#include <qvelsocketctrl/platform/window.h>
#include "apps/qvhub/station/host_output.h"

class HostOwnerWindow : public CWnd {
 public:
  explicit HostOwnerWindow(HostOutput& output) : output_(output) {}

  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  HostOutput& output_;
};
