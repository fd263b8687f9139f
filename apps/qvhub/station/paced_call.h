// PacedCall: a paced operation of the hub (a broadcast or a probe, which pause after every
// station: 80 s for 200 stations at the described 400 ms) run on a thread of the host's own, one
// at a time, so that the host's loop on the hub window's thread goes on meanwhile: the hub reads
// its links and hands their records to the owner window, and the station answers its control
// socket and its metrics. The hub takes these calls from another thread (QVELSocketCtrlWnd.h).
// The loop hears that the call returned through fd() and takes its value with Finish().
// Construction, Start, Running, fd, Finish and destruction on the hub window's thread.
#pragma once

#include <functional>
#include <optional>
#include <thread>

class PacedCall {
 public:
  using Call = std::function<std::optional<int>()>;

  PacedCall();
  // Waits for a call that still runs (handling what it sends to this thread meanwhile).
  ~PacedCall();
  PacedCall(const PacedCall&) = delete;
  PacedCall& operator=(const PacedCall&) = delete;

  // False when its descriptor could not be made: the host then makes the call itself.
  bool Available() const { return done_ >= 0; }
  bool Running() const { return thread_.joinable(); }
  // Runs call on the paced thread; only while none runs, and when available.
  void Start(Call call);
  // Readable once the call has returned.
  int fd() const { return done_; }
  // The value of the call that was started: waits for its end (handling the messages it sends
  // to this thread meanwhile, since the hub notifies its owner window with SendMessage).
  std::optional<int> Finish();

 private:
  int done_ = -1;  // an eventfd
  std::thread thread_;
  std::optional<int> value_;  // written by the call's thread before it signals done_
};
