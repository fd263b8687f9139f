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
#include <optional>
#include <string_view>
#include <vector>

#include "apps/qvhub/common/command.h"
#include "apps/qvhub/common/event_text.h"
#include "apps/qvhub/common/event_time.h"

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
  if (path.size() >= sizeof address.sun_path) {
    *message = fmt::format(
        "the control socket's path {} is longer than the {} bytes a socket "
        "path may have (choose a shorter --home)",
        path, sizeof address.sun_path - 1);
    return OpenResult::kFailed;
  }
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
  const auto fail = [&](std::string why) {
    *message = std::move(why);
    ::close(lock);
    return OpenResult::kFailed;
  };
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
  lock_ = lock;
  return OpenResult::kOpened;
}

bool ControlServer::Service() {
  if (epoll_ < 0) return true;
  epoll_event events[32];
  const int ready = ::epoll_wait(epoll_, events, 32, 0);
  for (int i = 0; i < ready; ++i) {
    const ClientId id = events[i].data.u64;
    if (id == kListenId) {
      AcceptAll();
      continue;
    }
    if (events[i].events & EPOLLOUT) Flush(id);
    if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
      if (!ReadClient(id)) return false;
    }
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
                   static_cast<unsigned>(uid), path_.c_str());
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
  int fd = -1;
  {
    MutexLock lock(mutex_);
    const auto found = clients_.find(id);
    if (found == clients_.end()) return true;
    fd = found->second.fd;
  }
  char buffer[kReadBytes];
  const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (got <= 0) {
    Close(id);
    return true;
  }
  LineReader& reader = input_.try_emplace(id, NewLineReader()).first->second;
  reader.Append(std::string_view(buffer, static_cast<std::size_t>(got)));
  while (const std::optional<std::string> line = reader.Next()) {
    if (handler_ && !handler_(id, *line)) return false;
    // The line may have ended the client (a command that closed it), or the station.
    if (input_.find(id) == input_.end()) return true;
  }
  if (reader.BegunLineOverBound()) {
    // No command is this long; what the client reads before the close says why.
    Send(id, ErrorEvent("a line longer than 1 MiB: the connection is closed"));
    Flush(id);
    Close(id);
  }
  return true;
}

LineReader ControlServer::NewLineReader() {
  return LineReader(kMaxLineBytes, LineReader::CarriageReturn::kDropped);
}

void ControlServer::Flush(ClientId id) {
  MutexLock lock(mutex_);
  const auto found = clients_.find(id);
  if (found == clients_.end()) return;
  WriteWaiting(found->second);
  if (found->second.out.empty()) ArmWrite(id, found->second, false);
}

void ControlServer::Close(ClientId id) {
  input_.erase(id);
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
}

void ControlServer::ArmWrite(ClientId id, Client& client, bool armed) {
  if (client.writeArmed == armed || client.dropped) return;
  epoll_event watched{};
  watched.events = EPOLLIN | EPOLLRDHUP | (armed ? EPOLLOUT : 0u);
  watched.data.u64 = id;
  if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd, &watched) == 0) client.writeArmed = armed;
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
  Queue(found->second, line, kAnswerBacklogBytes);
  if (!found->second.out.empty()) ArmWrite(id, found->second, true);
}

void ControlServer::Broadcast(const std::string& line) {
  MutexLock lock(mutex_);
  for (auto& [id, client] : clients_) {
    if (!client.watching) continue;
    Queue(client, line, kWatcherBacklogBytes);
    if (!client.out.empty()) ArmWrite(id, client, true);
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
                   message.c_str());
      return kExitOk;
  }
  return kExitFailure;
}
