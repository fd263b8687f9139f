// The link table: the stations connected to a server-role hub, in the order they connected, at
// dense 0-based positions (a removal moves every later link up by one). Each link is its
// Connection; a link is found by its socket in constant time, and by identity or name as the
// first match from position 0: through an index of the registered links (a few compares
// however long the table), or by walking the table for the null GUID and the empty name. A
// connection in the table takes its identity only through SetIdentityIfPresent, which keeps
// the index true.
// Safe to call from any thread: every operation, the combined find-and-change ones included, is
// one step under the table's lock, which is never held across a system call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <qvelsocketctrl/link_info.h>
#include <qvelsocketctrl/platform/mutex.h>
#include <qvelsocketctrl/platform/thread_annotations.h>
#include "links/connection.h"
#include "platform/socket_map.h"

class LinkTable {
 public:
  // A connection and its position at the moment it was found.
  struct Found {
    int position = -1;
    std::shared_ptr<Connection> connection;
  };

  LinkTable() = default;
  LinkTable(const LinkTable&) = delete;
  LinkTable& operator=(const LinkTable&) = delete;

  // Adds the connection at the end; returns its position.
  int Append(std::shared_ptr<Connection> connection) EXCLUDES(mutex_);
  int Count() const EXCLUDES(mutex_);
  // The connection at the position; null when there is none.
  std::shared_ptr<Connection> At(int position) const EXCLUDES(mutex_);
  // A copy of the link at the position; nullopt when there is none.
  std::optional<tagSocketLinkInfo> CopyAt(int position) const EXCLUDES(mutex_);
  // The connection with the socket, and its position now.
  std::optional<Found> Find(SOCKET sock) const EXCLUDES(mutex_);
  // The first connection (from position 0) with that station identity (all 16 bytes; the null
  // GUID finds the first unregistered link) / that exact name (case-sensitive).
  std::optional<Found> FindByStation(const GUID& station) const EXCLUDES(mutex_);
  std::optional<Found> FindByName(std::string_view name) const EXCLUDES(mutex_);
  // Every connection but `except` registered with that (not null) identity, in table order.
  std::vector<std::shared_ptr<Connection>> OthersWithStation(const GUID& station,
                                                             const Connection* except) const
      EXCLUDES(mutex_);
  // Sets the identity of the connection with the socket while it is in the table, in one step
  // with the removals: false (nothing changed) when it has gone.
  bool SetIdentityIfPresent(SOCKET sock, const GUID& guid, std::string name) EXCLUDES(mutex_);
  // Removes the connection; false when it is not (any more) in the table, so that of several
  // removers only one goes on to report and close it.
  bool Remove(const Connection& connection) EXCLUDES(mutex_);
  // Removes every connection and returns them, in table order.
  std::vector<std::shared_ptr<Connection>> Clear() EXCLUDES(mutex_);
  // Copies of every link in table order (the server information dialog's copy).
  std::vector<tagSocketLinkInfo> Snapshot() const EXCLUDES(mutex_);
  // Every connection in table order (for the probe, the broadcast and monitoring).
  std::vector<std::shared_ptr<Connection>> Connections() const EXCLUDES(mutex_);

 private:
  template <typename Match>
  std::optional<Found> FindFirst(Match match) const REQUIRES(mutex_);
  // Of the index's entries for the key, the connection nearest position 0.
  template <typename Index, typename Key>
  std::optional<Found> FirstIndexed(const Index& index, const Key& key) const REQUIRES(mutex_);
  void IndexIdentity(Connection* connection, const GUID& guid, const std::string& name)
      REQUIRES(mutex_);
  void UnindexIdentity(const Connection* connection, const GUID& guid, const std::string& name)
      REQUIRES(mutex_);

  struct GuidHash {
    std::size_t operator()(const GUID& guid) const noexcept;
  };

  mutable Mutex mutex_;
  std::vector<std::shared_ptr<Connection>> order_ GUARDED_BY(mutex_);
  SocketMap<Connection> bySocket_ GUARDED_BY(mutex_);
  // The connections with a GUID that is not null / a name that is not empty; several may share
  // one.
  std::unordered_multimap<GUID, Connection*, GuidHash> byStation_ GUARDED_BY(mutex_);
  std::unordered_multimap<std::string, Connection*> byName_ GUARDED_BY(mutex_);
};
