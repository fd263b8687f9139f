// ControlServer: the control socket of a running station ($QVEL_HOME/run/server.sock,
// client-N.sock), through which qvhub status, links, watch and ctl reach it from another
// terminal. One command per line in, one JSON event per line out. Only the station's own user
// and root are let in (the folder is 0700, the socket 0600, and each peer's credentials are
// checked); others are refused and counted. A lock file beside the socket, held while the
// station runs, keeps a second station off the same path; the socket of a station that died is
// replaced.
//
// Writes never block: what a client has not read yet waits in its own buffer; a watcher whose
// buffer passes its bound is dropped, and a client that does not read its answers is not read
// until it does, so that no client can slow the station down or fill its memory.
//
// Threads: Open, Service and the destructor on the station's window thread, which also runs
// the line handler; Send, Broadcast, Watch and GetCounts from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "apps/qvhub/control/line_reader.h"

class ControlServer {
 public:
  using ClientId = std::uint64_t;
  // What became of a line handed to the line handler.
  enum class LineOutcome {
    kCarriedOut,  // done; the client's next line may follow
    kHeld,        // not now: this line and the client's later ones wait for CarryOutHeld
    kStop,        // the station is to stop (a quit): no further line is read
  };
  // Carries out (or holds back) one whole line of a client, without its newline.
  using LineHandler = std::function<LineOutcome(ClientId client, const std::string& line)>;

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

  // What a watcher may leave unread before it is dropped.
  static constexpr std::size_t kWatcherBacklogBytes = 1 << 20;
  // What a client's answers may hold unread: past it, its next command waits (and its socket is
  // not read) until it has read them. One answer may take it past the bound.
  static constexpr std::size_t kAnswerBacklogBytes = 1 << 20;
  static constexpr std::size_t kMaxLineBytes = 1 << 20;
  static constexpr std::size_t kMaxClients = 64;

  ControlServer() = default;
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Takes the path for this station: the folder made (0700), the lock taken, a stale socket
  // replaced, the socket listening (0600). *message says why when it is not kOpened; a lock
  // taken stays held (by this object) even when the socket could not be made.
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
  // told the station to stop. It may be called again from inside the line handler (a long
  // command during which the station serves its socket): a client whose line is being carried
  // out is not read meanwhile.
  bool Service();
  // Carries out the lines held back, each client's in order; false as Service.
  bool CarryOutHeld();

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
    bool readArmed = true;    // what it sends is watched for
  };
  // A client's commands: window thread.
  struct Commands {
    LineReader lines = NewLineReader();
    std::optional<std::string> held;  // handed back by the handler: it goes first
    bool running = false;             // one of its lines is being carried out
  };

  void AcceptAll();
  void Refuse(int fd, const std::string& why);
  // Reads what the client sent and carries out its whole lines; false as Service.
  bool ReadClient(ClientId id);
  // Carries out the client's waiting lines while it may; false as Service.
  bool CarryOut(ClientId id);
  // Whether its answers still wait past the bound.
  bool AnswersFull(ClientId id) const EXCLUDES(mutex_);
  // Watches the client's socket for its commands exactly while it may send more.
  void UpdateReading(ClientId id) EXCLUDES(mutex_);
  bool Flush(ClientId id) EXCLUDES(mutex_);
  void Close(ClientId id) EXCLUDES(mutex_);
  void Queue(Client& client, const std::string& line, std::size_t bound) REQUIRES(mutex_);
  void WriteWaiting(Client& client) REQUIRES(mutex_);
  void SetInterest(ClientId id, Client& client) REQUIRES(mutex_);
  void Drop(Client& client) REQUIRES(mutex_);

  // Set by Open; window thread.
  std::string path_;
  int listen_ = -1;
  int epoll_ = -1;
  int lock_ = -1;
  LineHandler handler_;
  ClientId nextId_ = 1;
  std::map<ClientId, Commands> commands_;  // by client; window thread

  mutable Mutex mutex_;
  std::map<ClientId, Client> clients_ GUARDED_BY(mutex_);
  Counts counts_ GUARDED_BY(mutex_);
};

// Opens a station's control socket at path for its host: kExitOk when it is open, and when it
// could not be made (the station runs without one, as stderr says); kExitFailure, reported,
// when another station runs with it.
int OpenStationControl(ControlServer& control, const std::string& path);

// Why a control line is refused before anything of it is carried out, or nullopt: a line is one
// command of printable text, and a control character in it (a '\r' that a terminal would not
// show, an escape sequence) could hide what it does. A blank line is no command and no refusal.
std::optional<std::string> ControlLineRefusal(const std::string& line);
