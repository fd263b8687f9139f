// The station's control socket.
#include "apps/qvhub/control/control_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/event_text.h"
#include "apps/qvhub/common/event_time.h"
#include "apps/qvhub/common/visible_text.h"

namespace {

constexpr ControlServer::ClientId kListenId = 0;
constexpr int kBacklog = 16;
// What one read of a client takes, so that one busy client cannot hold the loop.
constexpr std::size_t kReadBytes = 64 * 1024;

std::string Reason(int error) {
  return std::strerror(error);
}

std::string ParentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The run folder: made when missing, the user's own, entered by nobody else.
bool PrepareFolder(const std::string& dir, std::string* message) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *message = fmt::format("cannot create {}: {}", dir, Reason(errno));
    return false;
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    *message = fmt::format("cannot read {}: {}", dir, Reason(errno));
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *message = fmt::format("{} is not a folder", dir);
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    *message = fmt::format("{} belongs to another user (uid {})", dir, info.st_uid);
    return false;
  }
  if ((info.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    *message = fmt::format("cannot make {} the user's own (chmod 700): {}", dir, Reason(errno));
    return false;
  }
  return true;
}

// The process that holds the lock, as it wrote itself into the file ("" when unknown).
std::string HolderOf(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return {};
  std::string pid(text, static_cast<std::size_t>(got));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' '))
    pid.pop_back();
  return pid;
}

// Only the station's own user and root may use its control socket.
bool PeerAllowed(int fd, uid_t* uid) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  *uid = credentials.uid;
  return credentials.uid == ::geteuid() || credentials.uid == 0;
}

// An error event, as the station's own are written.
std::string ErrorEvent(const std::string& text) {
  return DumpEvent(
      nlohmann::ordered_json{{"event", "error"}, {"ts", Rfc3339Now()}, {"text", text}});
}

}  // namespace

ControlServer::~ControlServer() {
  {
    MutexLock lock(mutex_);
    for (auto& [id, client] : clients_)
      ::close(client.fd);
    clients_.clear();
  }
  if (listen_ >= 0) {
    ::close(listen_);
    // The path is ours while the lock is held: the next station finds no stale socket.
    ::unlink(path_.c_str());
  }
  if (epoll_ >= 0) ::close(epoll_);
  if (lock_ >= 0) ::close(lock_);
}

ControlServer::OpenResult ControlServer::Open(const std::string& path, std::string* message) {
  sockaddr_un address{};
  if (!PrepareFolder(ParentOf(path), message)) return OpenResult::kFailed;
  const std::string lockPath = path + ".lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) {
    *message = fmt::format("cannot open {}: {}", lockPath, Reason(errno));
    return OpenResult::kFailed;
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const std::string holder = HolderOf(lock);
    ::close(lock);
    *message = fmt::format(
        "another station{} already runs with the control socket {}; stop it first, or run this "
        "one with another --home",
        holder.empty() ? "" : " (process " + holder + ")", path);
    return OpenResult::kTaken;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock, 0) != 0 || ::pwrite(lock, pid.data(), pid.size(), 0) < 0) {
    // The pid only helps the message of a second station; the lock is what counts.
  }
  // Whatever becomes of the socket, the lock stays held while the station runs: it is what
  // keeps a second station and a restore away from the home's files.
  lock_ = lock;
  const auto fail = [&](std::string why) {
    *message = std::move(why);
    return OpenResult::kFailed;
  };
  if (path.size() >= sizeof address.sun_path) {
    return fail(
        fmt::format("the control socket's path {} is longer than the {} bytes a socket "
                    "path may have (choose a shorter --home)",
                    path, sizeof address.sun_path - 1));
  }
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    // The lock is ours, so whatever station made this socket has gone.
    if (!S_ISSOCK(existing.st_mode))
      return fail(fmt::format("{} is in the way (not a socket)", path));
    if (::unlink(path.c_str()) != 0) {
      return fail(fmt::format("cannot replace the stale socket {}: {}", path, Reason(errno)));
    }
  }
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listening < 0) return fail(fmt::format("cannot make a socket: {}", Reason(errno)));
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  if (::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(listening, kBacklog) != 0) {
    const int error = errno;
    ::close(listening);
    ::unlink(path.c_str());
    return fail(fmt::format("cannot listen on {}: {}", path, Reason(error)));
  }
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event watched{};
  watched.events = EPOLLIN;
  watched.data.u64 = kListenId;
  if (poller < 0 || ::epoll_ctl(poller, EPOLL_CTL_ADD, listening, &watched) != 0) {
    const int error = errno;
    if (poller >= 0) ::close(poller);
    ::close(listening);
    ::unlink(path.c_str());
    return fail(fmt::format("cannot watch {}: {}", path, Reason(error)));
  }
  path_ = path;
  listen_ = listening;
  epoll_ = poller;
  return OpenResult::kOpened;
}

bool ControlServer::Service() {
  if (epoll_ < 0) return true;
  epoll_event events[32];
  const int ready = ::epoll_wait(epoll_, events, 32, 0);
  for (int i = 0; i < ready; ++i) {
    const ClientId id = events[i].data.u64;
    const std::uint32_t what = events[i].events;
    if (id == kListenId) {
      AcceptAll();
      continue;
    }
    if ((what & EPOLLOUT) && !Flush(id)) return false;
    if (what & (EPOLLIN | EPOLLRDHUP)) {
      if (!ReadClient(id)) return false;
    } else if (what & (EPOLLHUP | EPOLLERR)) {
      Close(id);  // gone while its commands were not read: nobody is left to answer
    }
  }
  return true;
}

bool ControlServer::CarryOutHeld() {
  std::vector<ClientId> holding;
  for (const auto& [id, commands] : commands_) {
    if (commands.held && !commands.running) holding.push_back(id);
  }
  for (const ClientId id : holding) {
    const auto found = commands_.find(id);
    if (found == commands_.end()) continue;
    if (!CarryOut(id)) return false;
  }
  return true;
}

void ControlServer::AcceptAll() {
  for (;;) {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // nothing more waiting (or a transient failure: the next event retries)
    uid_t uid = 0;
    if (!PeerAllowed(fd, &uid)) {
      Refuse(fd, fmt::format("refused: this control socket answers only its station's user "
                             "(uid {}) and root, not uid {}",
                             ::geteuid(), uid));
      std::fprintf(stderr, "qvhub: refused a control connection of uid %u on %s\n",
                   static_cast<unsigned>(uid), VisibleText(path_).c_str());
      continue;
    }
    MutexLock lock(mutex_);
    if (clients_.size() >= kMaxClients) {
      lock.unlock();
      Refuse(fd, fmt::format("refused: {} control connections are open already", kMaxClients));
      continue;
    }
    const ClientId id = nextId_++;
    epoll_event watched{};
    watched.events = EPOLLIN | EPOLLRDHUP;
    watched.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &watched) != 0) {
      ::close(fd);
      continue;
    }
    clients_[id].fd = fd;
    commands_.try_emplace(id);
    ++counts_.accepted;
  }
}

void ControlServer::Refuse(int fd, const std::string& why) {
  const std::string line = ErrorEvent(why) + "\n";
  [[maybe_unused]] const ssize_t sent =
      ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
  MutexLock lock(mutex_);
  ++counts_.refused;
}

bool ControlServer::ReadClient(ClientId id) {
  const auto found = commands_.find(id);
  if (found == commands_.end()) return true;
  Commands& commands = found->second;
  if (commands.running || commands.held || AnswersFull(id)) {
    // Reported while its commands wait (a line of it runs now, from which this was called):
    // its socket is read once they may go on.
    UpdateReading(id);
    return true;
  }
  int fd = -1;
  {
    MutexLock lock(mutex_);
    const auto client = clients_.find(id);
    if (client == clients_.end()) return true;
    fd = client->second.fd;
  }
  char buffer[kReadBytes];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (got <= 0) {
    Close(id);
    return true;
  }
  commands.lines.Append(std::string_view(buffer, static_cast<std::size_t>(got)));
  return CarryOut(id);
}

bool ControlServer::CarryOut(ClientId id) {
  for (;;) {
    auto found = commands_.find(id);
    if (found == commands_.end()) return true;  // closed meanwhile
    Commands& commands = found->second;
    if (commands.running) return true;  // the call that runs its line goes on with the rest
    if (AnswersFull(id)) break;         // the next one waits until it reads
    std::optional<std::string> line;
    if (commands.held) {
      line.swap(commands.held);
    } else {
      line = commands.lines.Next();
    }
    if (!line) {
      if (commands.lines.BegunLineOverBound()) {
        // No command is this long; what the client reads before the close says why (the send
        // writes what the socket takes at once).
        Send(id, ErrorEvent("a line longer than 1 MiB: the connection is closed"));
        Close(id);
        return true;
      }
      break;
    }
    commands.running = true;
    const LineOutcome outcome = handler_ ? handler_(id, *line) : LineOutcome::kCarriedOut;
    found = commands_.find(id);
    if (found == commands_.end()) return outcome != LineOutcome::kStop;
    found->second.running = false;
    if (outcome == LineOutcome::kStop) return false;
    if (outcome == LineOutcome::kHeld) {
      found->second.held = std::move(*line);
      break;
    }
  }
  UpdateReading(id);
  return true;
}

bool ControlServer::AnswersFull(ClientId id) const {
  MutexLock lock(mutex_);
  const auto found = clients_.find(id);
  return found != clients_.end() && found->second.out.size() >= kAnswerBacklogBytes;
}

void ControlServer::UpdateReading(ClientId id) {
  const auto commands = commands_.find(id);
  if (commands == commands_.end()) return;
  const bool wanted = !commands->second.running && !commands->second.held && !AnswersFull(id);
  MutexLock lock(mutex_);
  const auto found = clients_.find(id);
  if (found == clients_.end() || found->second.readArmed == wanted) return;
  found->second.readArmed = wanted;
  SetInterest(id, found->second);
}

LineReader ControlServer::NewLineReader() {
  return LineReader(kMaxLineBytes, LineReader::CarriageReturn::kDropped);
}

bool ControlServer::Flush(ClientId id) {
  bool waiting = false;  // its commands waited for this room
  {
    MutexLock lock(mutex_);
    const auto found = clients_.find(id);
    if (found == clients_.end()) return true;
    Client& client = found->second;
    WriteWaiting(client);
    if (client.out.empty() && client.writeArmed) {
      client.writeArmed = false;
      SetInterest(id, client);
    }
    waiting = !client.readArmed && client.out.size() < kAnswerBacklogBytes;
  }
  return waiting ? CarryOut(id) : true;
}

void ControlServer::Close(ClientId id) {
  commands_.erase(id);
  MutexLock lock(mutex_);
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, found->second.fd, nullptr);
  ::close(found->second.fd);
  clients_.erase(found);
}

void ControlServer::WriteWaiting(Client& client) {
  while (!client.out.empty() && !client.dropped) {
    const ssize_t sent =
        ::send(client.fd, client.out.data(), client.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) Drop(client);  // the reader has gone: its close event follows
      return;
    }
    client.out.erase(0, static_cast<std::size_t>(sent));
  }
  // What a burst of answers left behind is given back once they are read.
  if (client.out.empty() && client.out.capacity() > kReadBytes) client.out.shrink_to_fit();
}

void ControlServer::SetInterest(ClientId id, Client& client) {
  if (client.dropped) return;
  epoll_event watched{};
  watched.events =
      (client.readArmed ? EPOLLIN | EPOLLRDHUP : 0u) | (client.writeArmed ? EPOLLOUT : 0u);
  watched.data.u64 = id;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &watched);
}

void ControlServer::Drop(Client& client) {
  if (client.dropped) return;
  client.dropped = true;
  client.out.clear();
  client.out.shrink_to_fit();
  // The reader sees its end at once; the window thread sees the hang-up and closes the socket.
  ::shutdown(client.fd, SHUT_RDWR);
}

void ControlServer::Queue(Client& client, const std::string& line, std::size_t bound) {
  if (client.dropped) return;
  client.out += line;
  client.out += '\n';
  WriteWaiting(client);
  if (client.out.size() > bound) {
    if (client.watching) ++counts_.watchersDropped;
    Drop(client);
  }
}

void ControlServer::Send(ClientId id, const std::string& line) {
  MutexLock lock(mutex_);
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;
  Client& client = found->second;
  // An answer is never dropped: a client that does not read them gets no more (CarryOut).
  Queue(client, line, std::numeric_limits<std::size_t>::max());
  if (!client.out.empty() && !client.writeArmed) {
    client.writeArmed = true;
    SetInterest(id, client);
  }
}

void ControlServer::Broadcast(const std::string& line) {
  MutexLock lock(mutex_);
  for (auto& [id, client] : clients_) {
    if (!client.watching) continue;
    Queue(client, line, kWatcherBacklogBytes);
    if (!client.out.empty() && !client.writeArmed && !client.dropped) {
      client.writeArmed = true;
      SetInterest(id, client);
    }
  }
}

bool ControlServer::Watch(ClientId id) {
  MutexLock lock(mutex_);
  const auto found = clients_.find(id);
  if (found == clients_.end() || found->second.dropped) return false;
  found->second.watching = true;
  return true;
}

ControlServer::Counts ControlServer::GetCounts() const {
  MutexLock lock(mutex_);
  Counts counts = counts_;
  counts.clients = 0;
  counts.watchers = 0;
  for (const auto& [id, client] : clients_) {
    if (client.dropped) continue;
    ++counts.clients;
    if (client.watching) ++counts.watchers;
  }
  return counts;
}

int OpenStationControl(ControlServer& control, const std::string& path) {
  std::string message;
  switch (control.Open(path, &message)) {
    case ControlServer::OpenResult::kOpened:
      return kExitOk;
    case ControlServer::OpenResult::kTaken:
      return Report(kExitFailure, message);
    case ControlServer::OpenResult::kFailed:
      // The station itself can run: only its watching from elsewhere is lost.
      std::fprintf(stderr, "qvhub: no control socket (%s); the station runs without one\n",
                   VisibleText(message).c_str());
      return kExitOk;
  }
  return kExitFailure;
}

std::optional<std::string> ControlLineRefusal(const std::string& line) {
  if (line.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return std::nullopt;
  if (!FirstControlCharacter(line)) return std::nullopt;
  constexpr std::size_t kShown = 60;
  const std::string shown =
      VisibleText(line.substr(0, kShown)) + (line.size() > kShown ? "..." : "");
  return "refused '" + shown +
         "': a control line is one command of printable text, and this one holds a control "
         "character; nothing of it was carried out";
}
