// ControlServer: the control socket of a running station ($QVEL_HOME/run/server.sock,
// client-N.sock), through which qvhub status, links, watch and ctl reach it from another
// terminal. One command per line in, one JSON event per line out. Only the station's own user
// and root are let in (the folder is 0700, the socket 0600, and each peer's credentials are
// checked); others are refused and counted. A lock file beside the socket, held while the
// station runs, keeps a second station off the same path; the socket of a station that died is
// replaced.
//
// Writes never block: what a client has not read yet waits in its own buffer, and a watcher
// whose buffer passes its bound is dropped, so that no reader can slow the station down.
//
// Threads: Open, Service and the destructor on the station's window thread, which also runs
// the line handler; Send, Broadcast, Watch and GetCounts from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "apps/qvhub/control/line_reader.h"

class ControlServer {
 public:
  using ClientId = std::uint64_t;
  // Carries out one whole line of a client (without its newline); false when the station is
  // to stop (a quit), after which no further line is read.
  using LineHandler = std::function<bool(ClientId client, const std::string& line)>;

  enum class OpenResult {
    kOpened,
    kTaken,   // another station runs on the path
    kFailed,  // the socket could not be made
  };

  struct Counts {
    std::uint64_t accepted = 0;         // connections let in
    std::uint64_t refused = 0;          // connections of another user, or one too many
    std::uint64_t watchersDropped = 0;  // watchers that fell too far behind
    std::size_t clients = 0;            // connected now
    std::size_t watchers = 0;           // of them, watching
  };

  // What a watcher may leave unread before it is dropped, and a client its answers.
  static constexpr std::size_t kWatcherBacklogBytes = 1 << 20;
  static constexpr std::size_t kAnswerBacklogBytes = 64 << 20;
  static constexpr std::size_t kMaxLineBytes = 1 << 20;
  static constexpr std::size_t kMaxClients = 64;

  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Takes the path for this station: the folder made (0700), the lock taken, a stale socket
  // replaced, the socket listening (0600). *message says why when it is not kOpened.
  OpenResult Open(const std::string& path, std::string* message);
  bool IsOpen() const { return epoll_ >= 0; }
  const std::string& path() const { return path_; }

  // How a client's bytes become lines: '\n' ends one, a trailing '\r' is dropped, and a line
  // begun past kMaxLineBytes closes the client with an error event.
  static LineReader NewLineReader();

  void SetLineHandler(LineHandler handler) { handler_ = std::move(handler); }
  // Readable while the socket or a client has something for Service (-1 when not open).
  int fd() const { return epoll_; }
  // Accepts, reads and carries out whole lines, and writes what waits. False once a line has
  // told the station to stop.
  bool Service();

  // The line (without its newline) to one client / to every watcher.
  void Send(ClientId client, const std::string& line) EXCLUDES(mutex_);
  void Broadcast(const std::string& line) EXCLUDES(mutex_);
  // The client gets every broadcast from now on; false when it has gone.
  bool Watch(ClientId client) EXCLUDES(mutex_);
  Counts GetCounts() const EXCLUDES(mutex_);

 private:
  struct Client {
    int fd = -1;
    std::string out;  // written to the socket as it takes it
    bool watching = false;
    bool dropped = false;     // shut down: the window thread closes it
    bool writeArmed = false;  // the socket's room is watched for
  };

  void AcceptAll();
  void Refuse(int fd, const std::string& why);
  // Reads what the client sent and carries out its whole lines; false as Service.
  bool ReadClient(ClientId id);
  void Flush(ClientId id) EXCLUDES(mutex_);
  void Close(ClientId id) EXCLUDES(mutex_);
  void Queue(Client& client, const std::string& line, std::size_t bound) REQUIRES(mutex_);
  void WriteWaiting(Client& client) REQUIRES(mutex_);
  void ArmWrite(ClientId id, Client& client, bool armed) REQUIRES(mutex_);
  void Drop(Client& client) REQUIRES(mutex_);

  // Set by Open; window thread.
  std::string path_;
  int listen_ = -1;
  int epoll_ = -1;
  int lock_ = -1;
  LineHandler handler_;
  ClientId nextId_ = 1;
  std::map<ClientId, LineReader> input_;  // lines begun, by client; window thread

  mutable Mutex mutex_;
  std::map<ClientId, Client> clients_ GUARDED_BY(mutex_);
  Counts counts_ GUARDED_BY(mutex_);
};

// Opens a station's control socket at path for its host: kExitOk when it is open, and when it
// could not be made (the station runs without one, as stderr says); kExitFailure, reported,
// when another station runs with it.
int OpenStationControl(ControlServer& control, const std::string& path);
